#include "core/stats.h"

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
    return medianof(v);
}

figure medianof(std::vector<double> &v)
{
    if (v.empty())
        return std::nullopt;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n % 2)
        return v[n / 2];
    // Halfway without overflow: a + b overflows for two large figures of
    // one sign, b - a for two of opposite signs.
    double a = v[n / 2 - 1], b = v[n / 2];
    return (a < 0) == (b < 0) ? a + (b - a) / 2 : (a + b) / 2;
}

stats summarize(const std::vector<figure> &values)
{
    stats s;
    s.values = values;
    std::vector<double> v = present(values);
    if (v.empty())
        return s;
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    s.median = median(values);
    // The sums are taken of the values scaled by a power of two that brings
    // the largest near 1: exact, so ordinary figures give the same bits,
    // and figures near the largest double do not overflow into inf.
    int scale = 0;
    std::frexp(std::max(std::fabs(*s.min), std::fabs(*s.max)), &scale);
    double sum = 0;
    for (double x : v)
        sum += std::ldexp(x, -scale);
    double mean = sum / v.size();
    s.mean = std::ldexp(mean, scale);
    if (v.size() >= 2 && mean != 0) {
        double squares = 0;
        for (double x : v) {
            double d = std::ldexp(x, -scale) - mean;
            squares += d * d;
        }
        s.cv = std::sqrt(squares / (v.size() - 1)) / mean;
    }
    return s;
}
