#include "formats/formats.h"

#include "judge/outlier.h"
#include "judge/unitfaults.h"
#include "judge/verdict.h"
#include "core/numbers.h"
#include "core/text.h"
#include "catalogue/programs.h"
#include "core/stats.h"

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

// colsweep reports a rate, not its seconds: they are given back from its
// operations over the rate (MFlop/s), run by run.
const char *const RATEKEY = "mflops";

// The name of m with part (a bound's word) before its unit; a unit's
// (run -c each, -c LIST) has names of its own, so that the node's series
// keep one label set and a sum or an average over them means what it did.
std::string metricname(const metricdef &m, const std::string &part = "", bool unit = false)
{
    std::string name = std::string(unit ? "papiprobes_unit_" : "papiprobes_") + m.name;
    if (!part.empty())
        name += "_" + part;
    if (!m.unit.empty())
        name += "_" + m.unit;
    return name;
}

// The families in the order first written; one name may hold the figures
// of several programs (and two keys: seconds and colsweep's rate).
struct families {
    std::vector<family> list;

    family &named(const std::string &name, const std::string &help)
    {
        for (family &f : list)
            if (f.name == name)
                return f;
        list.push_back(family{name, help, ""});
        return list.back();
    }
};

// The median of colsweep's seconds over its runs: its operations over
// its rate, run by run.
figure rateseconds(const programresult &p, const stats &rate)
{
    const stats *ops = nullptr;
    for (const auto &[key, s] : p.figures)
        if (key == "flops")
            ops = &s;
    if (!ops)
        return std::nullopt;
    std::vector<figure> seconds;
    for (size_t i = 0; i < rate.values.size() && i < ops->values.size(); i++) {
        figure r = rate.values[i], n = ops->values[i];
        seconds.push_back(r && n && *r > 0 ? figure(*n / (*r * 1e6)) : std::nullopt);
    }
    return median(seconds);
}
} // namespace

std::optional<std::string> promname(const std::string &key)
{
    const metricdef *m = metricof(key);
    if (!m)
        return std::nullopt;
    return metricname(*m);
}

namespace {
// Every family a run's metrics may have, in the order they are written:
// the figures and their bounds, the node's, then its units'.
struct promfamilies {
    families figures, bounds;
    family outside{"papiprobes_figure_outside",
                   "1 when the median of a judged derived figure is outside its range, else 0.", ""};
    family failed{"papiprobes_failed", "1 when a run of the program failed, else 0.", ""};
    family reason{"papiprobes_failure_reason",
                  "1 for a program that failed, with why, one word of a fixed set.", ""};
    family completed{"papiprobes_runs_completed", "Runs of the program that completed.", ""};
    family simulated{"papiprobes_simulated", "1 when the figures come from a cache simulator, not from counters.", ""};
    family stamp{"papiprobes_last_run_timestamp_seconds", "When the runs ended, in seconds since the epoch.", ""};
    family build{"papiprobes_build_info", "The papiprobes that wrote the metrics and the PAPI it found; always 1.", ""};
    family node{"papiprobes_node_info", "The node's CPU model, for joins; always 1.", ""};
    // What the recording rules need for merge's counting noise, from the
    // program table rather than copied into them.
    family divisor{"papiprobes_count_divisor",
                   "The fixed number a derived figure divides its count by (elements swept, loop iterations); "
                   "the figure's counting noise is (" + countingnoisetext("median x divisor") + ") / divisor.", ""};
    family runverdictf{"papiprobes_verdict",
                       "The run's verdict, one of pass, outside, outlier, failed, unmeasured; always 1.", ""};
    family throttled{"papiprobes_throttled",
                     "1 when a CPU's thermal throttle counts rose during the program's runs, else 0.", ""};
    // run -c each, -c LIST: every unit, a CPU of the node.
    families unitfigures;
    family unitoutside{"papiprobes_unit_figure_outside",
                       "1 when one CPU's median of a judged derived figure is outside its range, else 0.", ""};
    family unitoutlier{"papiprobes_unit_outlier",
                       "1 when one CPU's median of a derived figure is off its node's other CPUs by the outlier "
                       "rule, else 0; where at least 3 CPUs have one.", ""};
    family unitfailed{"papiprobes_unit_failed",
                      "1 when a run of the program failed on this CPU, with why (reason), else 0.", ""};
    family unitreason{"papiprobes_unit_failure_reason",
                      "1 for a CPU the program failed on, with why, one word of a fixed set.", ""};
    family unitthrottled{"papiprobes_unit_throttled",
                         "1 when this CPU's thermal throttle counts rose during the program's runs on it, else 0.", ""};
    family unitkind{"papiprobes_unit_kind_info",
                    "The CPU kind hwloc gives the unit's CPU; units are compared with their own kind's; always 1.",
                    ""};
};

// A program's figures, their bounds, and how its runs went.
void addprogram(promfamilies &f, const programresult &p)
{
    std::vector<std::pair<std::string, std::string>> program = {{"program", p.program}};
    for (const auto &[key, s] : p.figures) {
        const metricdef *m = metricof(key);
        figure v = key == RATEKEY ? rateseconds(p, s) : s.median;
        if (m && v)
            f.figures.named(metricname(*m), m->help).add(program, *v * (key == RATEKEY ? 1 : m->scale));
    }
    for (const auto &[key, d] : p.derived) {
        const metricdef *m = metricof(key);
        if (!m)
            continue;
        if (d.median)
            f.figures.named(metricname(*m), m->help).add(program, *d.median * m->scale);
        if (d.low)
            f.bounds.named(metricname(*m, "range_low"), std::string("Lower bound of the range of ") +
                                                          metricname(*m) + " when it is judged.")
                .add(program, *d.low * m->scale);
        if (d.high)
            f.bounds.named(metricname(*m, "range_high"), std::string("Upper bound of the range of ") +
                                                           metricname(*m) + " when it is judged.")
                .add(program, *d.high * m->scale);
        if (d.judged != verdict::unjudged)
            f.outside.add({{"program", p.program}, {"figure", key}}, d.judged == verdict::outside);
    }
    if (const programdef *def = findprogramdef(p.program))
        for (const deriveddef &d : def->derived)
            if (!d.count.empty() && d.divisor > 0)
                f.divisor.add({{"program", p.program}, {"figure", d.key}}, d.divisor);
    f.failed.add(program, p.failed.has_value());
    if (p.failed)
        f.reason.add({{"program", p.program}, {"reason", p.failed->reason}}, 1);
    f.completed.add(program, p.completed);
    f.throttled.add(program, p.throttled.has_value());
}

// Each unit's: one series per unit and figure, the CPU a label.
void addunits(promfamilies &f, const programresult &p)
{
    for (size_t i = 0; i < p.units.size(); i++) {
        const unitresult &u = p.units[i];
        const programresult &ur = u.result;
        const kindgroup *g = groupof(p, i);
        std::string cpu = std::to_string(u.cpu);
        std::vector<std::pair<std::string, std::string>> unit = {{"program", p.program}, {"cpu", cpu}};
        for (const auto &[key, s] : ur.figures) {
            const metricdef *m = metricof(key);
            figure v = key == RATEKEY ? rateseconds(ur, s) : s.median;
            if (m && v)
                f.unitfigures.named(metricname(*m, "", true), std::string("Of one CPU: ") + m->help)
                    .add(unit, *v * (key == RATEKEY ? 1 : m->scale));
        }
        for (size_t k = 0; k < ur.derived.size(); k++) {
            const auto &[key, d] = ur.derived[k];
            const metricdef *m = metricof(key);
            if (m && d.median)
                f.unitfigures.named(metricname(*m, "", true), std::string("Of one CPU: ") + m->help)
                    .add(unit, *d.median * m->scale);
            std::vector<std::pair<std::string, std::string>> labels = {
                {"program", p.program}, {"figure", key}, {"cpu", cpu}};
            if (d.judged != verdict::unjudged)
                f.unitoutside.add(labels, d.judged == verdict::outside);
            if (g && k < g->spread.size() && g->spread[k].second.judged && d.median)
                f.unitoutlier.add(labels, d.outlier);
        }
        // A failing unit's series carries its reason, as a node's
        // failure_reason does, so alerts can tell one without a PMU.
        std::vector<std::pair<std::string, std::string>> failedunit = unit;
        if (ur.failed)
            failedunit.push_back({"reason", ur.failed->reason});
        f.unitfailed.add(failedunit, ur.failed.has_value());
        f.unitthrottled.add(unit, ur.throttled.has_value());
        if (u.kind)
            f.unitkind.add({{"program", p.program}, {"cpu", cpu}, {"kind", *u.kind}}, 1);
        if (ur.failed)
            f.unitreason.add({{"program", p.program}, {"reason", ur.failed->reason}, {"cpu", cpu}}, 1);
    }
}

// The families with samples, in their order.
std::string written(const promfamilies &f)
{
    std::string t;
    for (const family &x : f.figures.list)
        t += x.written();
    for (const family &x : f.bounds.list)
        t += x.written();
    for (const family *x : {&f.outside, &f.failed, &f.reason, &f.completed, &f.divisor, &f.throttled, &f.simulated,
                            &f.build, &f.node, &f.runverdictf, &f.stamp})
        if (!x->text.empty())
            t += x->written();
    for (const family &x : f.unitfigures.list)
        t += x.written();
    for (const family *x : {&f.unitoutside, &f.unitoutlier, &f.unitfailed, &f.unitreason, &f.unitthrottled,
                            &f.unitkind})
        if (!x->text.empty())
            t += x->written();
    return t;
}
} // namespace

std::string formatprom(const runresults &r, double now)
{
    promfamilies f;
    for (const programresult &p : r.programs) {
        addprogram(f, p);
        addunits(f, p);
    }
    f.simulated.add({}, r.caches.has_value());
    f.stamp.add({}, now);
    // Unknown, the label is empty, which Prometheus reads as absent.
    f.build.add({{"version", r.version}, {"papi_version", r.made.papiversion.value_or("")}}, 1);
    f.node.add({{"cpu_model", r.cpumodel.value_or("")}}, 1);
    f.runverdictf.add({{"verdict", runverdict(r)}}, 1);
    return written(f);
}

std::string formatprom(const runresults &r)
{
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    // Milliseconds are all a scrape can tell apart.
    return formatprom(r, std::floor(now * 1000) / 1000);
}
