/*
 * Compares each host's figures with the medians of its own earlier documents, then judges the
 * changes within each group. The first pass sorts the history by host, the second turns today's
 * documents into percent changes by group and figure, and the third looks for outliers and for a
 * shift of the whole group. The third must wait until the second is done, since a host's change is
 * odd only beside the others' changes. The remaining functions count or word the finished result.
 */
#include "compare/baseline.h"

#include "judge/outlier.h"
#include "core/numbers.h"
#include "core/stats.h"

#include <algorithm>
#include <cmath>
#include <map>

baselinecomparison comparebaseline(const std::vector<nodedoc> &docs, const std::vector<nodedoc> &earlier,
                                   bool bymodel)
{
    baselinecomparison b;
    b.given = true;
    b.documents = earlier.size();
    // Each host's earlier medians by its CPU model and kind and by figure,
    // and the earliest time of each.
    using history = std::map<std::string, std::vector<figure>>;
    // Kept by host first, so a host seen only under another model or kind can be told from one
    // never seen.
    std::map<std::string, std::map<groupkey, history>> past;
    std::map<std::pair<std::string, groupkey>, std::string> first;
    for (const nodedoc &e : earlier) {
        groupkey own{e.cpumodel, e.kind};
        history &mine = past[e.host][own];
        for (const nodefigure &f : e.figures)
            mine[f.name].push_back(f.median);
        std::string &t = first[{e.host, own}];
        // Times are compared as text, which follows their order only while all are written in the
        // same form, largest unit first.
        if (!e.time.empty() && (t.empty() || e.time < t))
            t = e.time;
    }
    // Places in b.figures, not pointers, since the vector may move its elements as it grows.
    std::map<std::pair<groupkey, std::string>, size_t> index;
    for (const nodedoc &d : docs) {
        // A bad document is a failed host already, with nothing to compare.
        if (!d.error.empty())
            continue;
        auto host = past.find(d.host);
        if (host == past.end()) {
            b.newhosts.push_back(d.host);
            continue;
        }
        groupkey own{d.cpumodel, d.kind};
        auto mine = host->second.find(own);
        if (mine == host->second.end()) {
            // One earlier document of today's model, whatever its kind, makes this a change of
            // kind; otherwise it is a change of model.
            bool samemodel = false;
            for (const auto &[key, h] : host->second)
                samemodel = samemodel || key.cpumodel == d.cpumodel;
            (samemodel ? b.kindchanged : b.modelchanged).push_back(d.host);
            continue;
        }
        for (const nodefigure &f : d.figures) {
            auto was = mine->second.find(f.name);
            if (!f.rangejudged || was == mine->second.end())
                continue;
            // Unlike own, which picks the history and always holds the model, g leaves it empty
            // when !bymodel, so hosts of different models are judged together.
            groupkey g{bymodel ? d.cpumodel : "", d.kind};
            auto at = index.emplace(std::pair{g, f.name}, b.figures.size());
            if (at.second)
                b.figures.push_back(figurechange{g, f.name, {}, {}, false, false, ""});
            figurechange &fc = b.figures[at.first->second];
            hostchange h;
            h.host = d.host;
            // The list has at least one value, as an entry is made only when a median is pushed.
            h.before = *median(was->second);
            h.now = f.median;
            h.change = deviationpercent(h.now, h.before);
            fc.hosts.push_back(h);
            std::string date = first[{d.host, own}].substr(0, 10);
            if (!date.empty() && (fc.since.empty() || date < fc.since))
                fc.since = date;
        }
    }
    for (figurechange &fc : b.figures) {
        // As ratios, now over before, so the outlier rule's 5 % floor is 5
        // points of change.
        std::vector<double> ratios, before;
        for (const hostchange &h : fc.hosts)
            if (h.change) {
                ratios.push_back(1 + *h.change / 100);
                before.push_back(h.before);
            }
        // Only hosts with a change count here. Below the minimum, medianchange stays null and no
        // host is marked.
        fc.judged = ratios.size() >= JUDGE_MIN_HOSTS;
        if (!fc.judged)
            continue;
        // A change within a count's noise is none: 10 misses then and 13
        // now are the same.
        double was = medianmad(before).median;
        // The floor is in the figure's own unit, so it is divided by the median to match the
        // ratios: a floor of 4 at a median of 10 gives 0.4, and the group must then move by more
        // than 40 %.
        double noise = was != 0 ? noisefloor(fc.figure, was) / std::fabs(was) : 0;
        center c = medianmad(ratios);
        for (hostchange &h : fc.hosts)
            h.changed = h.change && isoutlier(1 + *h.change / 100, c.median, c.mad, noise);
        fc.medianchange = (c.median - 1) * 100;
        fc.moved = std::fabs(*fc.medianchange) > std::max(MOVED_PERCENT, noise * 100);
    }
    return b;
}

std::vector<notcomparedlist> notcompared(const baselinecomparison &b)
{
    // The lists are pointers into b, so b must outlive the result.
    return {{"New, no earlier document", "new", &b.newhosts},
            {"CPU model changed, not compared", "cpu_model_changed", &b.modelchanged},
            {"Kind of run changed, not compared", "kind_changed", &b.kindchanged}};
}

size_t countchanged(const baselinecomparison &b)
{
    size_t n = 0;
    for (const figurechange &f : b.figures)
        for (const hostchange &h : f.hosts)
            n += h.changed;
    return n;
}

size_t countmoved(const baselinecomparison &b)
{
    size_t n = 0;
    for (const figurechange &f : b.figures)
        n += f.moved;
    return n;
}

std::string movedtext(const figurechange &f)
{
    // A group that was not judged has no median change and reads as "+0.0 %".
    double c = f.medianchange.value_or(0);
    return (c >= 0 ? "+" : "") + fixed(c, 1) + " %" + (f.since.empty() ? "" : " since " + f.since);
}
