/*
 * Measures throttling by differences: counts are read for one CPU or a list before and after a
 * run, throttlerise or largestrise turns the two readings into that run's rise, and addthrottling
 * sums the rises into a total. An unreadable count stays null and contributes a rise of zero, so a
 * null rise means either that nothing rose or that nothing could be read.
 */
#include "machine/throttle.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

// A counter file's one number; read with one system call, as a run reads
// every CPU's twice.
static std::optional<long long> readcount(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // A full buffer may hold a cut-off number, so 32 bytes or more are refused.
    if (n <= 0 || (size_t)n == sizeof buf)
        return std::nullopt;
    const char *end = buf + n;
    while (end > buf && (end[-1] == '\n' || end[-1] == ' '))
        end--;
    long long v = 0;
    std::from_chars_result r = std::from_chars(buf, end, v);
    if (r.ec != std::errc() || r.ptr != end || v < 0)
        return std::nullopt;
    return v;
}

throttlecounts readthrottle(int cpu)
{
    std::string base = std::string(SYSFS_CPUS) + "/cpu" + std::to_string(cpu) + "/thermal_throttle/";
    return {readcount(base + "core_throttle_count"), readcount(base + "package_throttle_count")};
}

std::vector<throttlecounts> readthrottles(const std::vector<int> &cpus)
{
    std::vector<throttlecounts> counts;
    counts.reserve(cpus.size());
    for (int cpu : cpus)
        counts.push_back(readthrottle(cpu));
    return counts;
}

static long long rise(const std::optional<long long> &before, const std::optional<long long> &after)
{
    return before && after && *after > *before ? *after - *before : 0;
}

std::optional<throttling> throttlerise(const throttlecounts &before, const throttlecounts &after)
{
    throttling t;
    t.core = rise(before.core, after.core);
    t.package = rise(before.package, after.package);
    if (t.core == 0 && t.package == 0)
        return std::nullopt;
    t.runs = 1;
    return t;
}

std::optional<throttling> largestrise(const std::vector<throttlecounts> &before,
                                      const std::vector<throttlecounts> &after)
{
    std::optional<throttling> most;
    // Readings are paired by position, so both lists must cover the same CPUs in the same order.
    for (size_t i = 0; i < before.size() && i < after.size(); i++)
        if (std::optional<throttling> t = throttlerise(before[i], after[i])) {
            if (!most)
                most = t;
            // Rises of core 3, package 0 and core 1, package 2 give 3 and 2; runs stays 1, as this
            // is still one run.
            most->core = std::max(most->core, t->core);
            most->package = std::max(most->package, t->package);
        }
    return most;
}

void addthrottling(std::optional<throttling> &total, const std::optional<throttling> &run)
{
    if (!run)
        return;
    // The total stays null until the first run that rose.
    if (!total)
        total = throttling{};
    total->core += run->core;
    total->package += run->package;
    total->runs += run->runs;
}
