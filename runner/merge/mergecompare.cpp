/*
 * Compares one set of node documents figure by figure and marks the hosts that stand apart.
 * comparenodes first gathers each figure's medians from the hosts, then judge sets the cluster
 * median, the median absolute deviation and the outlier marks, which countoutliers adds up.
 */
#include "mergecompare.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "stats.h"

// The distance must exceed both limits. With a median of 100 and a mad of 0.5 the limits are 3 and
// 5, so 104 passes and 106 is an outlier. The 5 % floor keeps tiny differences from counting when
// the hosts agree almost exactly and mad is near 0.
bool isoutlier(double value, double clustermedian, double mad)
{
    return std::fabs(value - clustermedian) > std::max(6 * mad, 0.05 * std::fabs(clustermedian));
}

std::optional<double> deviationpercent(double value, double clustermedian)
{
    if (clustermedian == 0)
        return std::nullopt;
    // Dividing by the absolute value keeps the sign meaningful for a negative median: -90 against
    // -100 is +10 %.
    return (value - clustermedian) / std::fabs(clustermedian) * 100;
}

static void judge(figurecomparison &fig)
{
    // A figure has at least one host, so both medians exist.
    std::vector<figure> values, deviations;
    for (const hostmedian &h : fig.hosts)
        values.push_back(h.median);
    fig.clustermedian = *median(values);
    for (const hostmedian &h : fig.hosts)
        deviations.push_back(std::fabs(h.median - fig.clustermedian));
    fig.mad = *median(deviations);
    // With too few hosts the median and mad are still filled in, but no host is marked.
    fig.judged = fig.hosts.size() >= JUDGE_MIN_HOSTS;
    for (hostmedian &h : fig.hosts)
        h.outlier = fig.judged && isoutlier(h.median, fig.clustermedian, fig.mad);
}

comparison comparenodes(const std::vector<nodedoc> &docs)
{
    comparison c;
    std::map<std::string, size_t> index;
    for (const nodedoc &doc : docs) {
        c.hosts.push_back(doc.host);
        if (doc.simulated)
            c.simulated.push_back(doc.host);
        for (const nodefigure &f : doc.figures) {
            // Maps a name to a position, not a pointer, because c.figures may move its elements as
            // it grows. Figures keep the order in which they are first met.
            auto at = index.emplace(f.name, c.figures.size());
            if (at.second)
                c.figures.push_back({f.name, {}, 0, 0, false});
            c.figures[at.first->second].hosts.push_back({doc.host, f.median, false});
        }
        for (const nodefailure &f : doc.failures)
            c.failures.push_back({doc.host, f.program, f.message});
    }
    for (figurecomparison &fig : c.figures)
        judge(fig);
    return c;
}

size_t countoutliers(const comparison &c)
{
    size_t n = 0;
    for (const figurecomparison &fig : c.figures)
        for (const hostmedian &h : fig.hosts)
            n += h.outlier;
    return n;
}
