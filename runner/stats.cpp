/*
 * Reduces repeated measurements to summary figures, computed only from the values that are
 * present.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

static std::vector<double> present(const std::vector<figure> &values)
{
    std::vector<double> v;
    for (const figure &f : values)
        if (f)
            v.push_back(*f);
    return v;
}

figure median(const std::vector<figure> &values)
{
    std::vector<double> v = present(values);
    if (v.empty())
        return std::nullopt;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count averages the middle two: 1, 2, 4, 8 gives 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

stats summarize(const std::vector<figure> &values)
{
    stats s;
    s.values = values;
    std::vector<double> v = present(values);
    // With nothing present, only values is filled in.
    if (v.empty())
        return s;
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    s.median = median(values);
    double sum = 0;
    for (double x : v)
        sum += x;
    double mean = sum / v.size();
    s.mean = mean;
    // Dividing by n - 1 needs two values, and dividing by the mean needs it nonzero: 1 and 3 give
    // sqrt(2) / 2, about 0.71.
    if (v.size() >= 2 && mean != 0) {
        double squares = 0;
        for (double x : v)
            squares += (x - mean) * (x - mean);
        s.cv = std::sqrt(squares / (v.size() - 1)) / mean;
    }
    return s;
}
