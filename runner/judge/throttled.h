// Slow because throttled: a figure outside its range, or off its kind's
// other units, on the slow side, in a program's runs during which the
// CPU's thermal throttle counts rose. It stays outside (or an outlier);
// the verdicts say why.
#ifndef JUDGE_THROTTLED_H
#define JUDGE_THROTTLED_H

#include "core/results.h"

#include <string>

// Sets each derived figure's throttled flag, the node's and each unit's;
// after references are applied, as they move figures outside.
void judgethrottled(runresults &r);

// How a program's (or a unit's) throttling reads: "throttled in 2 runs
// (core count +4, package count +0)"; empty where it was not.
std::string throttledwords(const programresult &p);

#endif
