/*
 * Gathers what Linux tells of the machine through sysfs, /proc and the host name: cache size, top
 * clock and CPU model. Whatever cannot be read is left unset or empty instead of raising an error,
 * so callers must allow for each value being absent.
 */
#include "machine.h"

#include "numbers.h"

#include <fstream>
#include <string>
#include <unistd.h>

static std::optional<std::string> firstline(const std::string &path)
{
    // An empty file counts as unreadable, because getline fails on it.
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

std::optional<double> parsecachesize(const std::string &text)
{
    // For text of digits alone this is npos, and substr then takes all of it. "32768K" splits into
    // 32768 and "K", giving 33554432 bytes; a suffix such as "KB" is refused.
    size_t digits = text.find_first_not_of("0123456789");
    std::optional<double> n = parsenumber(text.substr(0, digits));
    if (!n)
        return std::nullopt;
    double v = *n;
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    if (unit.empty())
        return v;
    if (unit == "K")
        return v * 1024;
    if (unit == "M")
        return v * 1024 * 1024;
    if (unit == "G")
        return v * 1024 * 1024 * 1024;
    return std::nullopt;
}

machine readmachine(std::optional<int> cpu)
{
    machine m;
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu.value_or(0));
    int best = 0;
    for (int i = 0;; i++) {
        std::string dir = base + "/cache/index" + std::to_string(i);
        std::optional<std::string> level = firstline(dir + "/level");
        // The first index without a level file ends the loop, which has no other limit.
        if (!level)
            break;
        std::optional<std::string> type = firstline(dir + "/type");
        if (type && *type == "Instruction")
            continue;
        int l = (int)parsenumber(*level).value_or(0);
        std::optional<std::string> size = firstline(dir + "/size");
        // Only a higher level with a readable size replaces the best so far, so levels 1, 2, 3
        // leave level 3's size, and the first of equal levels stays.
        if (l > best && size) {
            std::optional<double> bytes = parsecachesize(*size);
            if (bytes) {
                best = l;
                m.llcbytes = bytes;
            }
        }
    }
    std::optional<std::string> khz = firstline(base + "/cpufreq/cpuinfo_max_freq");
    if (khz) {
        std::optional<double> v = parsenumber(*khz);
        // The kernel gives kHz: 3500000 becomes 3.5 GHz.
        if (v && *v > 0)
            m.maxghz = *v / 1e6;
    }
    return m;
}

std::string shorthost()
{
    char name[256] = "";
    // The last byte is held back from the zeroed buffer, so a truncated name still ends in a null.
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
        size_t start = line.find_first_not_of(" \t", colon + 1);
        // The first usable line decides. A line with nothing after the colon gives an empty
        // string, distinct from null for no such line.
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::nullopt;
}
