#include "formats.h"

#include "numbers.h"
#include "formats/utf8.h"

#include <chrono>
#include <cmath>

// A label value as the text exposition format has it: backslash, double
// quote and line feed escaped. The format is UTF-8, and node_exporter
// refuses the whole file for one invalid byte, so a byte that is no part
// of a valid UTF-8 sequence becomes U+FFFD.
std::string promlabel(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        size_t n = utf8length(text, i);
        if (n == 0) {
            out += REPLACEMENT;
            i++;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\\' || c == '"')
            (out += '\\') += c;
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

// Prometheus reads "+Inf" and "NaN", not what to_chars writes; no figure
// written here is either, but a counter's garbage must not break the file.
static std::string value(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    return shortest(v);
}

namespace {
// One metric family: its HELP and TYPE lines, then its samples, which the
// format wants together.
struct family {
    std::string name, help, text;

    void add(const std::vector<std::pair<std::string, std::string>> &labels, double v)
    {
        text += name;
        if (!labels.empty()) {
            text += '{';
            for (size_t i = 0; i < labels.size(); i++)
                text += (i ? "," : "") + labels[i].first + "=\"" + promlabel(labels[i].second) + "\"";
            text += '}';
        }
        text += " " + value(v) + "\n";
    }

    std::string written() const { return "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n" + text; }
};
} // namespace

std::string formatprom(const runresults &r, double now)
{
    family median{"papiprobes_median", "Median over the completed runs of each figure and derived figure.", ""};
    family low{"papiprobes_range_low", "Lower bound of the range a judged derived figure's median must be in.", ""};
    family high{"papiprobes_range_high", "Upper bound of the range a judged derived figure's median must be in.", ""};
    family outside{"papiprobes_outside", "1 when a judged derived figure's median is outside its range, else 0.", ""};
    family failed{"papiprobes_failed", "1 when a run of the program failed, else 0.", ""};
    family info{"papiprobes_failure_info", "The failure of a program that failed, as its message; always 1.", ""};
    family completed{"papiprobes_runs_completed", "Runs of the program that completed.", ""};
    family simulated{"papiprobes_simulated", "1 when the figures come from a cache simulator, not from counters.", ""};
    family stamp{"papiprobes_last_run_timestamp_seconds", "When the runs ended, in seconds since the epoch.", ""};

    for (const programresult &p : r.programs) {
        for (const auto &[key, s] : p.figures)
            if (s.median)
                median.add({{"program", p.program}, {"figure", key}}, *s.median);
        for (const auto &[key, d] : p.derived) {
            if (d.median)
                median.add({{"program", p.program}, {"figure", key}}, *d.median);
            if (d.low)
                low.add({{"program", p.program}, {"figure", key}}, *d.low);
            if (d.high)
                high.add({{"program", p.program}, {"figure", key}}, *d.high);
            if (d.judged != verdict::unjudged)
                outside.add({{"program", p.program}, {"figure", key}}, d.judged == verdict::outside);
        }
        failed.add({{"program", p.program}}, p.failed.has_value());
        if (p.failed)
            info.add({{"program", p.program}, {"message", p.failed->message}}, 1);
        completed.add({{"program", p.program}}, p.completed);
    }
    simulated.add({}, r.caches.has_value());
    stamp.add({}, now);

    std::string t;
    for (const family *f : {&median, &low, &high, &outside, &failed, &info, &completed, &simulated, &stamp})
        if (!f->text.empty())
            t += f->written();
    return t;
}

std::string formatprom(const runresults &r)
{
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    // Milliseconds are all a scrape can tell apart.
    return formatprom(r, std::floor(now * 1000) / 1000);
}
