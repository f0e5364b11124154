#include "formats.h"

#include "numbers.h"

// A field as RFC 4180 has it: quoted, with quotes doubled, when it holds a
// comma, a quote or a line break.
static std::string field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string q = "\"";
    for (char c : text) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

std::string csvrow(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); i++)
        line += (i ? "," : "") + field(fields[i]);
    return line + "\r\n";
}

std::string formatcsv(const runresults &r)
{
    std::string text = csvrow({"host", "program", "run", "figure", "value"});
    for (const programresult &p : r.programs) {
        for (int run = 0; run < p.completed; run++) {
            auto put = [&](const std::string &key, const figure &value) {
                text += csvrow({r.host, p.program, std::to_string(run + 1), key,
                             value ? shortest(*value) : ""});
            };
            for (const auto &[key, s] : p.figures)
                put(key, s.values[run]);
            for (const auto &[key, d] : p.derived)
                put(key, d.values[run]);
        }
        if (p.failed)
            text += csvrow({r.host, p.program, std::to_string(p.failed->run), "failure", p.failed->message});
    }
    return text;
}
