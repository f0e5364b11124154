// Summaries of a figure over repeated runs.
#ifndef CORE_STATS_H
#define CORE_STATS_H

#include "core/results.h"

#include <vector>

// The median of the values present, null when none is.
figure median(const std::vector<figure> &values);

// The same of v, sorted in place.
figure medianof(std::vector<double> &v);

// min, median, max, mean over the values present, and cv, the sample
// standard deviation (n - 1) over the mean: null for fewer than two
// values or a zero mean.
stats summarize(const std::vector<figure> &values);

#endif
