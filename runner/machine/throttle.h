// A CPU's thermal throttle counts, read before and after each run on it:
// a run during which they rose ran on a CPU held back by its temperature.
#ifndef MACHINE_THROTTLE_H
#define MACHINE_THROTTLE_H

#include "core/results.h"

#include <optional>
#include <vector>

// /sys/devices/system/cpu/cpuN/thermal_throttle/..., where Linux counts
// the times a core and its package were throttled (Intel's thermal
// interrupt; none elsewhere).
const char *const SYSFS_CPUS = "/sys/devices/system/cpu";

// One CPU's counts at one time; null where sysfs gives none.
struct throttlecounts {
    std::optional<long long> core, package;
};

throttlecounts readthrottle(int cpu);

// The counts of every one of cpus, in their order.
std::vector<throttlecounts> readthrottles(const std::vector<int> &cpus);

// How far counts rose from before to after; null where neither rose (or
// either is unknown). A count that went down (a CPU brought back online)
// rose by nothing.
std::optional<throttling> throttlerise(const throttlecounts &before, const throttlecounts &after);

// The largest rise of any of the CPUs, counter by counter: a run not
// pinned ran on one of them, which is the one that rose.
std::optional<throttling> largestrise(const std::vector<throttlecounts> &before,
                                      const std::vector<throttlecounts> &after);

// Adds one run's rise to what a program's runs rose by.
void addthrottling(std::optional<throttling> &total, const std::optional<throttling> &run);

#endif
