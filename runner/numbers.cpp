/*
 * Converts between doubles and text through charconv, which ignores the locale, so a decimal point
 * stays a point everywhere.
 */
#include "numbers.h"

#include <charconv>

std::optional<double> parsenumber(const std::string &text)
{
    double v;
    const char *end = text.data() + text.size();
    std::from_chars_result r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || text.empty())
        return std::nullopt;
    return v;
}

std::string shortest(double v)
{
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string fixed(double v, int decimals)
{
    // The largest double has 309 digits before the point, so 400 bytes leave room for 89 decimals;
    // more may fall to shortest.
    char buf[400];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc())
        return shortest(v);
    return std::string(buf, r.ptr);
}
