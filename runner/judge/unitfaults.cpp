/*
 * Compares a node's units with others of the same CPU kind and words the groups for the verdicts.
 * Grouping comes first and is stored in p.kinds, then each group gets a median and band per
 * figure, from which its units are flagged. The groups hold indices into p.units, so that list
 * must not be reordered afterwards. The lookups and wording read p.kinds and find no groups until
 * the units have been judged.
 */
#include "judge/unitfaults.h"

#include "core/text.h"
#include "judge/outlier.h"
#include "core/numbers.h"
#include "catalogue/programs.h"

#include <algorithm>

// The units by kind: the most performant kind first (hwloc ranks the most
// efficient 0), kinds of unknown rank after, in the order first seen.
static std::vector<kindgroup> groupbykind(const programresult &p)
{
    std::vector<kindgroup> groups;
    std::vector<int> ranks;
    for (size_t i = 0; i < p.units.size(); i++) {
        const unitresult &u = p.units[i];
        // Units that report no kind compare equal here and so form one group of their own.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const kindgroup &g) { return g.kind == u.kind; });
        if (it == groups.end()) {
            groups.push_back(kindgroup{u.kind, {}, {}});
            ranks.push_back(u.kindrank);
            it = groups.end() - 1;
        }
        it->units.push_back(i);
    }
    std::vector<size_t> order(groups.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Positions are sorted rather than groups, since ranks is a parallel list that must keep
    // matching them. With ranks 0, 1 the order becomes 1, 0; the stable sort keeps equal ranks as
    // first seen.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] > ranks[b]; });
    std::vector<kindgroup> sorted;
    for (size_t i : order)
        sorted.push_back(groups[i]);
    return sorted;
}

void judgeunits(programresult &p)
{
    // Fresh groups replace the old ones, so a repeated call does not append a second set of
    // spreads.
    p.kinds = groupbykind(p);
    for (kindgroup &g : p.kinds)
        for (size_t k = 0; k < p.derived.size(); k++) {
            const std::string &key = p.derived[k].first;
            std::vector<double> medians;
            // The index k is a position in p.derived, so a unit's figures must stand in the same
            // order. Units with a shorter list or no median are left out.
            for (size_t i : g.units) {
                const programresult &u = p.units[i].result;
                if (k < u.derived.size() && u.derived[k].second.median)
                    medians.push_back(*u.derived[k].second.median);
            }
            unitspread s;
            double noise = 0;
            // Medians are counted, not units. Below the minimum the band is still stored, but no
            // unit is flagged.
            s.judged = medians.size() >= JUDGE_MIN_HOSTS;
            if (!medians.empty()) {
                center c = medianmad(medians);
                s.median = c.median;
                s.mad = c.mad;
                // Never finer than a count can be told apart, as merge judges.
                noise = noisefloor(p.program + "." + key, s.median);
                normalband b = normalbandof(p.program + "." + key, s.median, s.mad, noise);
                s.low = b.low;
                s.high = b.high;
            }
            for (size_t i : g.units) {
                programresult &u = p.units[i].result;
                if (k >= u.derived.size())
                    continue;
                derivedresult &d = u.derived[k].second;
                d.outlier = s.judged && d.median && isoutlier(*d.median, s.median, s.mad, noise);
            }
            g.spread.push_back({key, s});
        }
}

const kindgroup *groupof(const programresult &p, size_t unit)
{
    // Null comes back for an index in no group, so callers have to check before using the spread.
    for (const kindgroup &g : p.kinds)
        if (std::find(g.units.begin(), g.units.end(), unit) != g.units.end())
            return &g;
    return nullptr;
}

std::string unitswords(const programresult &p, const kindgroup &g)
{
    std::string kind = p.kinds.size() > 1 && g.kind ? *g.kind + " " : "";
    return plural(g.units.size(), kind + "unit", kind + "units");
}

std::string peerswords(const programresult &p, const kindgroup &g)
{
    return "the node's " + unitswords(p, g);
}

bool unitatfault(const unitresult &u)
{
    if (u.result.failed)
        return true;
    for (const auto &d : u.result.derived)
        if (d.second.outlier || d.second.judged == verdict::outside)
            return true;
    return false;
}

std::string unitcpustext(const runresults &r, const programresult &p, const std::vector<int> &cpus)
{
    const programdef *def = findprogramdef(p.program);
    std::string noun = r.cpus != "each" || !def ? "CPUs" : def->unit == unitkind::cache ? "cache domains" : "cores";
    // Only the counts are compared, so cpus must hold CPUs of p's own units without repeats. A
    // lone CPU skips this and is named by number, even when it is the only unit.
    if (cpus.size() > 1 && cpus.size() == p.units.size())
        return cpustext(cpus, cpus.size(), noun);
    // Both lists are sorted before comparison, so the order in which cpus was gathered does not
    // matter.
    std::vector<int> sorted = cpus;
    std::sort(sorted.begin(), sorted.end());
    for (const kindgroup &g : p.kinds) {
        // A kind of one unit is passed over too, leaving its CPU to be named by number below.
        if (p.kinds.size() < 2 || !g.kind || g.units.size() < 2 || g.units.size() != cpus.size())
            continue;
        std::vector<int> kind;
        for (size_t i : g.units)
            kind.push_back(p.units[i].cpu);
        std::sort(kind.begin(), kind.end());
        if (kind == sorted)
            return cpustext(cpus, cpus.size(), *g.kind + " " + noun);
    }
    return cpustext(cpus);
}
