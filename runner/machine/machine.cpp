/*
 * Gathers facts from sysfs, /proc and the host name call. readmachine takes the last level from
 * the cache reader and the frequency from readmaxghz, and either can fail without losing the
 * other; the remaining functions stand alone.
 */
#include "machine/machine.h"

#include "core/cache.h"
#include "core/numbers.h"
#include "machine/caches.h"

#include <cmath>
#include <fstream>
#include <string>
#include <unistd.h>

machine readmachine(std::optional<int> cpu)
{
    machine m;
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu.value_or(0));
    // The last level as the simulation reads it too: the highest level
    // that holds data.
    if (result<geometry> g = readsysfs(base + "/cache"))
        m.llcbytes = (double)g->ll.size;
    m.maxghz = readmaxghz(cpu.value_or(0));
    return m;
}

std::optional<double> readmaxghz(int cpu)
{
    std::optional<std::string> khz =
        sysfsline("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq");
    std::optional<double> v = khz ? parsenumber(*khz) : std::nullopt;
    // cpufreq gives kHz, so 3600000 becomes 3.6 GHz; zero, negative and non-finite values count as
    // unknown.
    if (v && *v > 0 && std::isfinite(*v))
        return *v / 1e6;
    return std::nullopt;
}

std::string shorthost()
{
    char name[256] = "";
    // The last byte is held back and stays zero, so the name is terminated even if cut short.
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    std::string host = name;
    return host.substr(0, host.find('.'));
}

std::optional<std::string> cpumodel()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 10, "model name") != 0)
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // A blank value gives an empty string, not null.
        size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::nullopt;
}
