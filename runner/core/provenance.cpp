/*
 * Formats times and packed PAPI versions as text, and checks the form of a time.
 */
#include "core/provenance.h"

std::string isotime(time_t t)
{
    struct tm tm = {};
    char buf[32] = "";
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "";
    return buf;
}

bool isisotime(const std::string &text)
{
    const std::string form = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != form.size())
        return false;
    // Only the shape is checked, not the ranges: a month of 99 passes.
    for (size_t i = 0; i < form.size(); i++)
        if (form[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != form[i])
            return false;
    return true;
}

std::string papiversiontext(int v)
{
    return std::to_string((v >> 24) & 0xff) + "." + std::to_string((v >> 16) & 0xff) + "." +
           std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}
