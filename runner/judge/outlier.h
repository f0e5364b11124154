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
// for noise, and at least noise, the figure's counting noise (noisefloor).
double outlierbound(double clustermedian, double mad, double noise = 0);

// The counting noise of a count whose median is m: 3 sqrt(m) + 1 counts.
// Below a median of about 3600 it is wider than 5 %: around a median of 4
// misses, 7 either way are normal, where 5 % would call 3 and 5 outliers.
double countingnoise(double m);

// The least half-width of figure's normal band (PROGRAM.KEY) around a
// median: the counting noise for a figure of counts, and for a derived
// figure that is a count over a fixed number that count's noise over the
// number; 0 for any other figure, or a program the runner does not know.
double noisefloor(const std::string &figure, double median);

// The rule in words, for a page's legend: "median ± max(6 × MAD, 5 %,
// counting noise 3√n + 1)", from the constants outlierbound uses.
std::string outlierruletext();

// The counting noise in plain text, of a count named count: "3 sqrt(count)
// + 1", from the constants countingnoise uses (Prometheus's help text).
std::string countingnoisetext(const std::string &count);

// The normal band of figure (PROGRAM.KEY) around its median: median ±
// outlierbound with the figure's noise floor. A count, or a count over a
// fixed number, is never below 0, so neither is its band's low end (for a
// median of at least 0).
struct normalband {
    double low = 0, high = 0;
};
normalband normalbandof(const std::string &figure, double median, double mad, double noise);

// The median of values and their median absolute deviation from it;
// values must not be empty.
struct center {
    double median = 0;
    double mad = 0;
};
center medianmad(const std::vector<double> &values);

// Whether value lies further than that from the cluster median.
bool isoutlier(double value, double clustermedian, double mad, double noise = 0);

// value's deviation from the cluster median in percent of it; nothing when
// the cluster median is 0.
std::optional<double> deviationpercent(double value, double clustermedian);

// The deviation as a person reads it, "+30.0 %", or "n/a".
std::string deviationtext(double value, double clustermedian);

#endif
