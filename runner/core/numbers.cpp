/*
 * Converts numbers and CPU lists to and from text. The number writers differ in what they keep:
 * shortest every digit needed to read the value back, fixed a set count of decimals, brief about
 * six digits.
 */
#include "core/numbers.h"

#include <charconv>
#include <algorithm>
#include <cmath>

std::optional<double> parsenumber(const std::string &text)
{
    double v;
    const char *end = text.data() + text.size();
    std::from_chars_result r = std::from_chars(text.data(), end, v);
    // Stopping before end means trailing characters, so "1.5x" is refused although its start
    // parses.
    if (r.ec != std::errc() || r.ptr != end || text.empty())
        return std::nullopt;
    return v;
}

std::string shortest(double v)
{
    char buf[64];
    // Plain decimals where they stay short (to_chars alone would write
    // 1000000 as 1e+06), exponents only for the very small and large.
    double a = std::fabs(v);
    std::chars_format form = a == 0 || (a >= 1e-5 && a < 1e16) ? std::chars_format::fixed : std::chars_format::general;
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, form);
    return std::string(buf, r.ptr);
}

std::string fixed(double v, int decimals)
{
    char buf[400];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    // A large value with many decimals may not fit buf: 1e308 with 100 decimals needs 410
    // characters.
    if (r.ec != std::errc())
        return shortest(v);
    return std::string(buf, r.ptr);
}

std::string brief(double v)
{
    // Six significant digits would turn 20977520 into 2.09775e+07.
    if (std::fabs(v) >= 1e6 && std::fabs(v) < 1e15)
        return fixed(v, 0);
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

std::string cpulisttext(std::vector<int> cpus)
{
    std::sort(cpus.begin(), cpus.end());
    // A duplicate would break a range: 3,3,4 would read "3,3-4" instead of "3-4".
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            j++;
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i)
            text += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

std::string cpustext(const std::vector<int> &cpus, size_t of, const std::string &what)
{
    if (cpus.size() == 1)
        return "CPU " + std::to_string(cpus[0]);
    // The default of, 0, never gives the "all" form.
    if (of > 1 && cpus.size() == of)
        return "all " + std::to_string(of) + " " + what;
    return "CPUs " + cpulisttext(cpus);
}
