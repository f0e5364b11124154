#include "measure/hints.h"

#include "core/numbers.h"

#include <cstring>
#include <fstream>
#include <glob.h>
#include <unistd.h>

// The programs' messages about counting, and the failure reason each
// names where the PMU is there and may be used.
static const struct {
    const char *message, *reason;
} COUNTINGMESSAGES[] = {
    // PAPI_ECNFLCT's text, from a start or an add: the events exist, and
    // another program (the NMI watchdog, perf, a monitoring agent) holds
    // the counters they need. Before the start's other failures.
    {"PAPI failed to start counters: Event exists, but cannot be counted due to hardware resource limits",
     "counters_busy"},
    {"No hardware counters here, or PAPI not supported.", "no_counters"},
    {"No instruction counter? How lame.", "no_event"},
    {"PAPI failed to start counters: ", "start_failed"},
    {"PAPI failed to read counters: ", "read_failed"},
};

countingfacts readcountingfacts()
{
    countingfacts f;
    glob_t g;
    f.pmu = glob("/sys/bus/event_source/devices/cpu*", GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
    std::string line;
    if (in && std::getline(in, line)) {
        std::optional<double> v = parsenumber(line);
        if (v)
            f.paranoid = (int)*v;
    }
    f.privileged = geteuid() == 0;
    return f;
}

// The reason of the first line of err that starts with one of the
// counting messages, or null; the programs' own message may follow lines
// that libraries wrote first.
static const char *countingfailure(const std::string &err)
{
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        std::string line = err.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        for (const auto &m : COUNTINGMESSAGES)
            if (line.compare(0, strlen(m.message), m.message) == 0)
                return m.reason;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return nullptr;
}

// Whether kernel.perf_event_paranoid keeps this process from counting.
static bool paranoid(const countingfacts &facts)
{
    return !facts.privileged && facts.paranoid && *facts.paranoid > 2;
}

const char *countingreason(const std::string &err, const countingfacts &facts)
{
    const char *step = countingfailure(err);
    if (!step)
        return nullptr;
    if (!facts.pmu)
        return "no_pmu";
    if (paranoid(facts))
        return "not_permitted";
    return step;
}

// Where the counters are taken, what holds them, as far as this user sees.
static std::string busyhint(const counterholders *holders, const countingfacts &facts)
{
    std::string who = holders ? holderstext(*holders) : "";
    std::string t = "another program holds the hardware counters these events need";
    if (!who.empty())
        return t + ": " + who + "; run again once they let go of them" +
               (holders->nmiwatchdog ? " (sudo sysctl kernel.nmi_watchdog=0 frees the watchdog's)" : "") + ".";
    t += " (the NMI watchdog, a perf session, a monitoring agent)";
    if (holders && facts.privileged)
        return t + "; none holds them now: the NMI watchdog is off and no process has a perf event open.";
    if (holders)
        return t + "; none of this user's processes has a perf event open (root sees every process).";
    return t + ".";
}

std::optional<std::string> hintfor(const std::string &err, const countingfacts &facts,
                                   const counterholders *holders)
{
    const char *step = countingfailure(err);
    if (!step)
        return std::nullopt;
    if (!facts.pmu)
        return std::string("Linux exposes no hardware PMU here (nothing under "
                           "/sys/bus/event_source/devices/cpu*), so no hardware event can be counted. "
                           "On a virtual machine, have its host give it a virtual PMU: with KVM/QEMU "
                           "-cpu host,pmu=on, with libvirt <pmu state='on'/> under <features> (and a host CPU "
                           "model), on VMware \"Virtualize CPU performance counters\" in the VM's CPU settings. "
                           "Else papiprobes run --simulate gives the counting window's cache figures from a "
                           "cache simulator.");
    if (paranoid(facts))
        return "kernel.perf_event_paranoid is " + std::to_string(*facts.paranoid) +
               "; counting one's own process needs 2 or less (sudo sysctl "
               "kernel.perf_event_paranoid=2).";
    if (strcmp(step, "counters_busy") == 0)
        return busyhint(holders, facts);
    return std::string("the PMU is there, but this processor does not offer these events to PAPI; "
                       "papi_avail lists the ones it does.");
}
