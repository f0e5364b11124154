/*
 * Puts a figure's bad value down to thermal throttling where the two coincide, and words the
 * throttle counts. A figure is flagged when its program or unit had throttled runs and its median
 * lies beyond a bound on the side the catalogue calls slower. The judging here reads verdicts,
 * reference bands, outlier flags and kind spreads, so those must be set first; it writes nothing
 * but the throttled flags.
 */
#include "judge/throttled.h"

#include "core/text.h"
#include "judge/unitfaults.h"
#include "catalogue/programs.h"

// Whether median lies on the slow side of low..high for a figure slower
// one way (slower: as the model has it).
static bool slowside(int slower, double median, double low, double high)
{
    // With slower 0 neither side can hold, so a figure without a slow direction is never blamed on
    // throttling. With slower -1 and low 1.995, a median of 1.9 is slow.
    return (slower > 0 && median > high) || (slower < 0 && median < low);
}

static int slowerof(const programdef *def, const std::string &key)
{
    const deriveddef *d = def ? findderived(*def, key) : nullptr;
    return d ? d->slower : 0;
}

// A figure outside its range on the slow side, in throttled runs.
static bool slowoutside(const programresult &p, int slower, const derivedresult &d)
{
    if (!p.throttled || d.judged != verdict::outside || !d.median)
        return false;
    double low = d.low.value_or(-1e308), high = d.high.value_or(1e308);
    // A figure that missed only the reference still lies within the model's bounds, so testing
    // those would never find it slow.
    if (d.missedrange == missed::reference && d.ref) {
        low = d.ref->low;
        high = d.ref->high;
    }
    return slowside(slower, *d.median, low, high);
}

void judgethrottled(runresults &r)
{
    for (programresult &p : r.programs) {
        const programdef *def = findprogramdef(p.program);
        for (auto &[key, d] : p.derived)
            d.throttled = slowoutside(p, slowerof(def, key), d);
        for (size_t i = 0; i < p.units.size(); i++) {
            programresult &u = p.units[i].result;
            const kindgroup *g = groupof(p, i);
            for (size_t k = 0; k < u.derived.size(); k++) {
                auto &[key, d] = u.derived[k];
                int slower = slowerof(def, key);
                // An outlier may lie inside its own range, so it is tested against its kind's band
                // instead. The index k serves both lists because judgeunits stores one spread per
                // derived figure, in order.
                bool slowoutlier = u.throttled && d.outlier && d.median && g && k < g->spread.size() &&
                                   slowside(slower, *d.median, g->spread[k].second.low, g->spread[k].second.high);
                d.throttled = slowoutside(u, slower, d) || slowoutlier;
            }
        }
    }
}

std::string throttledwords(const programresult &p)
{
    if (!p.throttled)
        return "";
    const throttling &t = *p.throttled;
    return "throttled in " + plural(t.runs, "run", "runs") + " (core count +" +
           std::to_string(t.core) + ", package count +" + std::to_string(t.package) + ")";
}
