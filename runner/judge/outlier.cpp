#include "judge/outlier.h"

#include "core/numbers.h"
#include "catalogue/programs.h"
#include "core/stats.h"

#include <algorithm>
#include <cmath>

// The rule's constants: how many median absolute deviations, the least
// share of the median, and the counting noise a sqrt(n) + b of n counts.
static const double MADS = 6, SHARE = 0.05, NOISE_A = 3, NOISE_B = 1;

double outlierbound(double clustermedian, double mad, double noise)
{
    return std::max({MADS * mad, SHARE * std::fabs(clustermedian), noise});
}

double countingnoise(double m)
{
    return NOISE_A * std::sqrt(std::max(m, 0.0)) + NOISE_B;
}

std::string outlierruletext()
{
    return "median \u00b1 max(" + shortest(MADS) + " \u00d7 MAD, " + shortest(SHARE * 100) +
           " %, counting noise " + shortest(NOISE_A) + "\u221an + " + shortest(NOISE_B) + ")";
}

std::string countingnoisetext(const std::string &count)
{
    return shortest(NOISE_A) + " sqrt(" + count + ") + " + shortest(NOISE_B);
}

// Whether figure is a count, or a count over a fixed number.
static bool countlike(const std::string &figure)
{
    size_t dot = figure.find('.');
    const programdef *p = dot == std::string::npos ? nullptr : findprogramdef(figure.substr(0, dot));
    if (!p)
        return false;
    std::string key = figure.substr(dot + 1);
    const deriveddef *d = findderived(*p, key);
    return iscount(*p, key) || (d && !d->count.empty() && d->divisor > 0);
}

normalband normalbandof(const std::string &figure, double median, double mad, double noise)
{
    double bound = outlierbound(median, mad, noise);
    normalband b{median - bound, median + bound};
    if (b.low < 0 && median >= 0 && countlike(figure))
        b.low = 0;
    return b;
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
        return NOISE_A * std::sqrt(std::max(median, 0.0) / d->divisor) + NOISE_B / d->divisor;
    return 0;
}

center medianmad(const std::vector<double> &values)
{
    // One copy, sorted for the median, then holding the deviations, in the
    // values' order as they were: a million hosts' medians are 8 MB.
    std::vector<double> v(values);
    center c;
    c.median = medianof(v).value_or(0);
    for (size_t i = 0; i < values.size(); i++)
        v[i] = std::fabs(values[i] - c.median);
    c.mad = medianof(v).value_or(0);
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
