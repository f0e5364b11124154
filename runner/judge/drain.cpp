#include "judge/drain.h"

#include "formats/formats.h"
#include "judge/references.h"
#include "judge/units.h"
#include "numbers.h"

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

// The first unit of p at fault, as "CPU N ...": a failure (the node's own,
// its first unit's), a figure outside its range, then one off the node's
// other units of its kind; empty when none is.
static std::string unitfault(const programresult &p)
{
    for (const unitresult &u : p.units)
        for (const auto &[key, d] : u.result.derived)
            if (d.judged == verdict::outside && d.median)
                return "CPU " + std::to_string(u.cpu) + " " + outsidetext(key, d);
    for (size_t i = 0; i < p.units.size(); i++) {
        const unitresult &u = p.units[i];
        const kindgroup *g = groupof(p, i);
        for (size_t k = 0; g && k < u.result.derived.size(); k++) {
            const auto &[key, d] = u.result.derived[k];
            if (!d.outlier || !d.median || k >= g->spread.size())
                continue;
            const unitspread &s = g->spread[k].second;
            return "CPU " + std::to_string(u.cpu) + " " + (d.throttled ? "throttled: " : "") + key + " median " +
                   shortest(*d.median) + " off " + peerswords(p, *g) + ", normal " + brief(s.low) + " to " +
                   brief(s.high);
        }
    }
    return "";
}

// The fault of one program, without the prefix, or empty. On units the
// CPU follows the program: "fail colsweep CPU 17: ...", "out colsweep CPU
// 17 ..."; a machine without a PMU is the machine's, not a CPU's.
static std::string fault(const programresult &p)
{
    if (p.failed) {
        const failure &f = *p.failed;
        bool nopmu = f.reason == "no_pmu", busy = f.reason == "counters_busy";
        std::string cpu = f.cpu && !nopmu ? " CPU " + std::to_string(*f.cpu) : "";
        return std::string(nopmu ? "nopmu " : busy ? "busy " : "fail ") + p.program + cpu + ": " + f.message;
    }
    // A unit at fault says where; the node's summary, over every unit,
    // would only say that something is.
    std::string unit = unitfault(p);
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
        std::string f = fault(p);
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
