#include "measure/programreport.h"

#include "core/numbers.h"

#include <cmath>

// A line quoted in a message: a program's stray output can be of any
// length, and a message is read by a person.
static std::string quoted(const std::string &line)
{
    const size_t MAXQUOTE = 200;
    if (line.size() <= MAXQUOTE)
        return line;
    size_t cut = MAXQUOTE;
    // Not inside a UTF-8 character.
    while (cut > 0 && ((unsigned char)line[cut] & 0xC0) == 0x80)
        cut--;
    return line.substr(0, cut) + "... (" + std::to_string(line.size()) + " bytes)";
}

result<figureset> readreport(const programdef &p, const std::string &out)
{
    figureset got;
    size_t n = 0, pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A last line without its newline is still read, and judged.
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        bool ok = n < p.report.size();
        std::optional<double> value;
        if (ok) {
            const std::string prefix = p.report[n].label + " = ";
            ok = line.compare(0, prefix.size(), prefix) == 0;
            if (ok) {
                // from_chars takes "inf" and "nan" too; they come out null.
                value = parsenumber(line.substr(prefix.size()));
                ok = value.has_value();
            }
        }
        if (!ok)
            return error{"unexpected report line " + std::to_string(n + 1) + ": " + quoted(line)};
        if (p.report[n].count && *value < 0)
            return error{"impossible figure on report line " + std::to_string(n + 1) + ": " + line +
                         " (a count cannot be negative)"};
        got[p.report[n].key] = value && std::isfinite(*value) ? value : std::nullopt;
        n++;
    }
    if (n < p.report.size())
        return error{"incomplete report: " + std::to_string(n) + " of " + std::to_string(p.report.size()) + " lines"};
    return got;
}
