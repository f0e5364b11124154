#include "formats/formats.h"
#include "judge/verdict.h"

#include "core/numbers.h"
#include "core/results.h"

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

// One program's runs as rows, each led by lead (host, program and, for a
// unit, its CPU and kind) and ended by the run's verdict.
static std::string runrows(const std::vector<std::string> &lead, const programresult &p, bool unit,
                           const std::string &verdict)
{
    std::string text;
    auto row = [&](const std::string &run, const std::string &key, const std::string &value) {
        std::vector<std::string> fields = lead;
        fields.insert(fields.end(), {run, key, value, verdict});
        text += csvrow(fields);
    };
    for (int run = 0; run < p.completed; run++) {
        for (const auto &[key, s] : p.figures)
            row(std::to_string(run + 1), key, s.values[run] ? shortest(*s.values[run]) : "");
        for (const auto &[key, d] : p.derived)
            row(std::to_string(run + 1), key, d.values[run] ? shortest(*d.values[run]) : "");
    }
    if (p.failed)
        row(std::to_string(p.failed->run), "failure", p.failed->message);
    // How far the throttle counts rose over the runs, where they did.
    if (p.throttled) {
        row("", "throttled.core", std::to_string(p.throttled->core));
        row("", "throttled.package", std::to_string(p.throttled->package));
    }
    // A unit's faults besides its runs: the figure's key in the value's place.
    for (const auto &[key, d] : p.derived) {
        if (unit && d.judged == verdict::outside)
            row("", "outside", key);
        if (d.outlier)
            row("", "outlier", key);
    }
    return text;
}

std::string formatcsv(const runresults &r)
{
    // On units, each row names its CPU and its kind (empty: none known);
    // every row ends with the run's verdict, what a filter on rows keeps.
    std::string text = r.cpus ? csvrow({"host", "program", "cpu", "kind", "run", "figure", "value", "verdict"})
                              : csvrow({"host", "program", "run", "figure", "value", "verdict"});
    std::string verdict = runverdict(r);
    for (const programresult &p : r.programs) {
        if (!r.cpus) {
            text += runrows({r.host, p.program}, p, false, verdict);
            continue;
        }
        for (const unitresult &u : p.units)
            text += runrows({r.host, p.program, std::to_string(u.cpu), u.kind.value_or("")}, u.result, true, verdict);
    }
    return text;
}
