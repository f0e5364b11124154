#include "judge/units.h"

#include "judge/outlier.h"
#include "stats.h"

#include <cmath>

void judgeunits(programresult &p)
{
    p.spread.clear();
    for (size_t k = 0; k < p.derived.size(); k++) {
        const std::string &key = p.derived[k].first;
        std::vector<figure> medians, deviations;
        for (const unitresult &u : p.units)
            if (k < u.result.derived.size() && u.result.derived[k].second.median)
                medians.push_back(u.result.derived[k].second.median);
        unitspread s;
        s.judged = medians.size() >= JUDGE_MIN_HOSTS;
        if (!medians.empty()) {
            s.median = *median(medians);
            for (const figure &m : medians)
                deviations.push_back(std::fabs(*m - s.median));
            s.mad = *median(deviations);
            double bound = outlierbound(s.median, s.mad);
            s.low = s.median - bound;
            s.high = s.median + bound;
        }
        for (unitresult &u : p.units) {
            if (k >= u.result.derived.size())
                continue;
            derivedresult &d = u.result.derived[k].second;
            d.outlier = s.judged && d.median && isoutlier(*d.median, s.median, s.mad);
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
