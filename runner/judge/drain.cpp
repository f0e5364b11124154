#include "judge/drain.h"

#include "judge/verdict.h"
#include "judge/references.h"
#include "judge/unitfaults.h"
#include "core/numbers.h"

// What scontrol is given as one argument: the first line, its controls
// and bytes beyond ASCII as blanks, blanks squeezed, and no double quote,
// which scontrol takes off a reason's end so that the reason shown would
// no longer be the one the check wrote; a single quote stands for it.
static std::string slurmtext(const std::string &text)
{
    std::string out;
    for (char c : text.substr(0, text.find('\n'))) {
        unsigned char u = (unsigned char)c;
        char k = u < 0x20 || u > 0x7e ? ' ' : c == '"' ? '\'' : c;
        if (k != ' ' || (!out.empty() && out.back() != ' '))
            out += k;
    }
    if (out.size() > DRAIN_REASON_MAX)
        out.resize(DRAIN_REASON_MAX);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// A derived figure outside its range: "KEY median M outside RANGE", led
// by "throttled: " where it is slow in throttled runs.
static std::string outsidetext(const std::string &key, const derivedresult &d)
{
    return std::string(d.throttled ? "throttled: " : "") + key + " median " + shortest(*d.median) + " outside " +
           (d.missedrange == missed::reference && d.ref ? referencetext(*d.ref) : rangetext(d));
}

// "median 1.5", or over several units "medians 1.4 to 1.6".
static std::string medianstext(const std::vector<double> &medians)
{
    auto [low, high] = std::minmax_element(medians.begin(), medians.end());
    return medians.size() == 1 || *low == *high ? "median " + shortest(*low)
                                                : "medians " + shortest(*low) + " to " + shortest(*high);
}

// The units of p among those given whose figure k is at fault by
// atfault, their medians, and the first of them with the figure's key.
struct unitsonfigure {
    std::vector<int> cpus;
    std::vector<double> medians;
    const derivedresult *first = nullptr;
    std::string key;
};

template <class Atfault>
static unitsonfigure onfigure(const programresult &p, const std::vector<size_t> &units, size_t k, Atfault atfault)
{
    unitsonfigure on;
    for (size_t i : units) {
        const unitresult &u = p.units[i];
        if (k >= u.result.derived.size())
            continue;
        const derivedresult &d = u.result.derived[k].second;
        if (!atfault(d) || !d.median)
            continue;
        on.cpus.push_back(u.cpu);
        on.medians.push_back(*d.median);
        if (!on.first) {
            on.first = &d;
            on.key = u.result.derived[k].first;
        }
    }
    return on;
}

// The first figure of p's units at fault, with every unit at fault on it
// (of one kind, for an outlier), as "CPU N ..." or "CPUs 3,7 ...": a
// figure outside its range, then one off the node's other units of its
// kind; empty when none is.
static std::string unitfault(const runresults &r, const programresult &p)
{
    size_t figures = 0;
    std::vector<size_t> every;
    for (const unitresult &u : p.units) {
        figures = std::max(figures, u.result.derived.size());
        every.push_back(every.size());
    }
    for (size_t k = 0; k < figures; k++) {
        unitsonfigure on = onfigure(p, every, k, [](const derivedresult &d) { return d.judged == verdict::outside; });
        if (on.first)
            return unitcpustext(r, p, on.cpus) + " " + (on.first->throttled ? "throttled: " : "") + on.key + " " +
                   medianstext(on.medians) + " outside " +
                   (on.first->missedrange == missed::reference && on.first->ref ? referencetext(*on.first->ref)
                                                                                 : rangetext(*on.first));
    }
    for (size_t k = 0; k < figures; k++)
        for (const kindgroup &g : p.kinds) {
            unitsonfigure on = onfigure(p, g.units, k, [](const derivedresult &d) { return d.outlier; });
            if (!on.first || k >= g.spread.size())
                continue;
            const unitspread &s = g.spread[k].second;
            return unitcpustext(r, p, on.cpus) + " " + (on.first->throttled ? "throttled: " : "") + on.key + " " +
                   medianstext(on.medians) + " off " + peerswords(p, g) + ", normal " + brief(s.low) + " to " +
                   brief(s.high);
        }
    return "";
}

// The fault of one program, without the prefix, or empty. On units the
// CPUs follow the program, every unit that failed with the same message:
// "fail colsweep CPU 17: ...", "fail spinprobe all 15 cores: ..." (with
// -c each, all 15 CPUs of a -c list), "out colsweep CPUs 2-3 ..."; a
// machine without a PMU is the machine's, not a CPU's.
static std::string fault(const runresults &r, const programresult &p)
{
    if (p.failed) {
        const failure &f = *p.failed;
        bool nopmu = f.reason == "no_pmu", busy = f.reason == "counters_busy";
        std::vector<int> cpus;
        for (const unitresult &u : p.units)
            if (u.result.failed && u.result.failed->message == f.message)
                cpus.push_back(u.cpu);
        if (cpus.empty() && f.cpu)
            cpus.push_back(*f.cpu);
        std::string where = cpus.empty() || nopmu ? "" : " " + unitcpustext(r, p, cpus);
        return std::string(nopmu ? "nopmu " : busy ? "busy " : "fail ") + p.program + where + ": " + f.message;
    }
    // A unit at fault says where; the node's summary, over every unit,
    // would only say that something is.
    std::string unit = unitfault(r, p);
    if (!unit.empty())
        return "out " + p.program + " " + unit;
    for (const auto &[key, d] : p.derived)
        if (d.judged == verdict::outside && d.median)
            return "out " + p.program + " " + outsidetext(key, d);
    return "";
}

// A fault that is no fault of the node's own: no PMU at all, or counters
// another program holds. Its rank: the lower is named first.
static int notnodes(const programresult &p)
{
    if (!p.failed)
        return 0;
    return p.failed->reason == "counters_busy" ? 1 : p.failed->reason == "no_pmu" ? 2 : 0;
}

std::string drainreason(const runresults &r)
{
    std::string named;
    int rank = 3;
    for (const programresult &p : r.programs) {
        std::string f = fault(r, p);
        if (f.empty())
            continue;
        int k = notnodes(p);
        if (k == 0)
            return slurmtext(std::string(DRAIN_PREFIX) + " " + f);
        if (k < rank) {
            named = f;
            rank = k;
        }
    }
    return named.empty() ? "" : slurmtext(std::string(DRAIN_PREFIX) + " " + named);
}
