/*
 * Turns a failed program's error text into advice on why hardware events could not be counted.
 * readcountingfacts gathers the machine's state, and nopmufailure and hintfor weigh it against the
 * text, both by way of countingfailure. Those two read nothing from the system themselves, so
 * their answers depend only on their arguments.
 */
#include "hints.h"

#include "numbers.h"

#include <cstring>
#include <fstream>
#include <glob.h>
#include <unistd.h>

static const char *COUNTINGMESSAGES[] = {
    "No hardware counters here, or PAPI not supported.",
    "No instruction counter? How lame.",
    "PAPI failed to start counters: ",
    "PAPI failed to read counters: ",
};

countingfacts readcountingfacts()
{
    countingfacts f;
    glob_t g;
    f.pmu = glob("/sys/bus/event_source/devices/cpu*", GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
    std::string line;
    // A file that cannot be read or holds no number leaves paranoid unset, and hintfor then passes
    // over the sysctl advice.
    if (in && std::getline(in, line)) {
        std::optional<double> v = parsenumber(line);
        if (v)
            f.paranoid = (int)*v;
    }
    f.privileged = geteuid() == 0;
    return f;
}

// Whether a line of err starts with one of the counting messages; the
// programs' own message may follow lines that libraries wrote first.
static bool countingfailure(const std::string &err)
{
    size_t pos = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        std::string line = err.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Only the line's start must match, so the messages ending in a colon accept any detail
        // after it.
        for (const char *m : COUNTINGMESSAGES)
            if (line.compare(0, strlen(m), m) == 0)
                return true;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return false;
}

bool nopmufailure(const std::string &err, const countingfacts &facts)
{
    return !facts.pmu && countingfailure(err);
}

std::optional<std::string> hintfor(const std::string &err, const countingfacts &facts)
{
    // Any other failure gets no hint, whatever the facts say.
    if (!countingfailure(err))
        return std::nullopt;
    if (!facts.pmu)
        return std::string("Linux exposes no hardware PMU here (nothing under "
                           "/sys/bus/event_source/devices/cpu*); virtual machines often expose "
                           "none, so no hardware event can be counted; papiprobes run --simulate gives the "
                           "counting window's cache figures from a cache simulator instead.");
    // Asked only once a PMU is known to exist, since lowering the setting cannot supply one. An
    // unprivileged run at 3 gets this advice; at 2, or as root, it falls through to the last hint.
    if (!facts.privileged && facts.paranoid && *facts.paranoid > 2)
        return "kernel.perf_event_paranoid is " + std::to_string(*facts.paranoid) +
               "; counting one's own process needs 2 or less (sudo sysctl "
               "kernel.perf_event_paranoid=2).";
    return std::string("the PMU is there, but this processor does not offer these events to PAPI; "
                       "papi_avail lists the ones it does.");
}
