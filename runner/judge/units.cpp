/*
 * Judges each unit of a node against all its units together, without regard to kind. For each
 * derived figure the units' medians give a centre and a band, kept in p.spread, and units too far
 * off are flagged. The fault test combines those flags with failures and range verdicts, so it is
 * meaningful only once both are set.
 */
#include "judge/units.h"

#include "judge/outlier.h"
#include "run/programs.h"

void judgeunits(programresult &p)
{
    // Entries are appended below, so without this a second call would double them.
    p.spread.clear();
    for (size_t k = 0; k < p.derived.size(); k++) {
        const std::string &key = p.derived[k].first;
        std::vector<double> medians;
        for (const unitresult &u : p.units)
            if (k < u.result.derived.size() && u.result.derived[k].second.median)
                medians.push_back(*u.result.derived[k].second.median);
        unitspread s;
        double noise = 0;
        s.judged = medians.size() >= JUDGE_MIN_HOSTS;
        if (!medians.empty()) {
            centre c = medianmad(medians);
            s.median = c.median;
            s.mad = c.mad;
            // Never finer than a count can be told apart, as merge judges.
            noise = noisefloor(p.program + "." + key, s.median);
            // The band is symmetric: a median of 2.0 with a bound of 0.1 gives 1.9 to 2.1.
            double bound = outlierbound(s.median, s.mad, noise);
            s.low = s.median - bound;
            s.high = s.median + bound;
        }
        for (unitresult &u : p.units) {
            if (k >= u.result.derived.size())
                continue;
            derivedresult &d = u.result.derived[k].second;
            // Assigned either way, so a flag left from earlier judging is cleared when too few
            // medians exist.
            d.outlier = s.judged && d.median && isoutlier(*d.median, s.median, s.mad, noise);
        }
        p.spread.push_back({key, s});
    }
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

std::string unitsnoun(const runresults &r, const programresult &p)
{
    const programdef *def = findprogramdef(p.program);
    if (r.cpus != "each" || !def)
        return "CPUs";
    return def->unit == unitkind::cache ? "cache domains" : "cores";
}
