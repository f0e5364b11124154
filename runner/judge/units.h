// A node's units against each other: a unit whose median of a derived
// figure lies off the median of its node's units, by the outlier rule
// merge judges hosts by, is an outlier of the node.
#ifndef JUDGE_UNITS_H
#define JUDGE_UNITS_H

#include "results.h"

// Sets p.spread for every derived figure and each unit's outlier flags.
// A figure is judged where at least JUDGE_MIN_HOSTS units have a median.
// Derived figures only: each is a program's counts over its fixed work,
// so a raw count would only say the same twice.
void judgeunits(programresult &p);

// Whether a unit of p failed, has a judged figure outside its range, or
// is an outlier of the node.
bool unitatfault(const unitresult &u);

// What p's units are, in the plural: with -c each one CPU of every core
// ("cores") or of every cache domain ("cache domains"), with -c LIST the
// CPUs listed ("CPUs").
std::string unitsnoun(const runresults &r, const programresult &p);

#endif
