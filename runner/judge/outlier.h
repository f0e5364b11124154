// The outlier rule: how far a host's median may lie from its group's
// median and still be normal. merge judges hosts by it.
#ifndef JUDGE_OUTLIER_H
#define JUDGE_OUTLIER_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Fewer hosts than this give a figure no verdict: with two, neither can be
// told to be the odd one.
const size_t JUDGE_MIN_HOSTS = 3;

// How far from the cluster median a value may lie and still be normal:
// six median absolute deviations, and at least 5 % of the cluster median,
// a floor that keeps nodes agreeing to the last digit from being flagged
// for noise.
double outlierbound(double clustermedian, double mad);

// The median of values and their median absolute deviation from it;
// values must not be empty.
struct centre {
    double median = 0;
    double mad = 0;
};
centre medianmad(const std::vector<double> &values);

// Whether value lies further than that from the cluster median.
bool isoutlier(double value, double clustermedian, double mad);

// value's deviation from the cluster median in percent of it; nothing when
// the cluster median is 0.
std::optional<double> deviationpercent(double value, double clustermedian);

// The deviation as a person reads it, "+30.0 %", or "n/a".
std::string deviationtext(double value, double clustermedian);

#endif
