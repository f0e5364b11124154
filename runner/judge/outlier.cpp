#include "judge/outlier.h"

#include "numbers.h"
#include "run/programs.h"
#include "stats.h"

#include <algorithm>
#include <cmath>

double outlierbound(double clustermedian, double mad, double noise)
{
    return std::max({6 * mad, 0.05 * std::fabs(clustermedian), noise});
}

double countingnoise(double m)
{
    return 3 * std::sqrt(std::max(m, 0.0)) + 1;
}

double noisefloor(const std::string &figure, double median)
{
    size_t dot = figure.find('.');
    const programdef *p = dot == std::string::npos ? nullptr : findprogramdef(figure.substr(0, dot));
    if (!p)
        return 0;
    std::string key = figure.substr(dot + 1);
    if (iscount(*p, key))
        return countingnoise(median);
    const deriveddef *d = findderived(*p, key);
    // (3 sqrt(median x divisor) + 1) / divisor, kept finite for any median.
    if (d && !d->count.empty() && d->divisor > 0)
        return 3 * std::sqrt(std::max(median, 0.0) / d->divisor) + 1 / d->divisor;
    return 0;
}

centre medianmad(const std::vector<double> &values)
{
    std::vector<figure> all(values.begin(), values.end()), deviations;
    centre c;
    c.median = median(all).value_or(0);
    for (double v : values)
        deviations.push_back(std::fabs(v - c.median));
    c.mad = median(deviations).value_or(0);
    return c;
}

bool isoutlier(double value, double clustermedian, double mad, double noise)
{
    return std::fabs(value - clustermedian) > outlierbound(clustermedian, mad, noise);
}

std::optional<double> deviationpercent(double value, double clustermedian)
{
    if (clustermedian == 0)
        return std::nullopt;
    // The difference in long double: 1e308 below a median of 1e308 is
    // -200 %, where a double's difference overflows into -inf.
    return (double)(((long double)value - clustermedian) / std::fabs(clustermedian) * 100);
}

std::string deviationtext(double value, double clustermedian)
{
    std::optional<double> d = deviationpercent(value, clustermedian);
    if (!d)
        return "n/a";
    return (*d >= 0 ? "+" : "") + fixed(*d, 1) + " %";
}
