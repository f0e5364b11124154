// Why counting failed on this machine, in one line.
#ifndef MEASURE_HINTS_H
#define MEASURE_HINTS_H

#include "machine/holders.h"

#include <optional>
#include <string>

struct countingfacts {
    bool pmu = false;             // a cpu* entry under /sys/bus/event_source/devices
    std::optional<int> paranoid;  // kernel.perf_event_paranoid
    bool privileged = false;      // root, to whom the setting does not apply
};

countingfacts readcountingfacts();

// The hint for a program that ended with status 1 and err on its standard
// error: one only when err holds a message of the programs' own about
// counting (no counters, no cycle event, start or read failure). Where
// another program holds the counters, holders (read after the failure;
// null: not read) names what does.
std::optional<std::string> hintfor(const std::string &err, const countingfacts &facts,
                                   const counterholders *holders = nullptr);

// hintfor's judgement as one word of the failure reasons (results.h):
// "no_pmu", "not_permitted", "counters_busy" (the start found the
// counters held by another program), or which counting step failed
// ("no_counters", "no_event", "start_failed", "read_failed"); null when
// err holds no message about counting.
const char *countingreason(const std::string &err, const countingfacts &facts);

#endif
