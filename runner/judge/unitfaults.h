// A node's units against each other: a unit whose median of a derived
// figure lies off the median of its node's units of its own CPU kind, by
// the outlier rule merge judges hosts by, is an outlier of the node. Kinds
// differ by design (an efficiency core takes more cycles, a favoured core
// reaches a higher clock), so units of two kinds are never compared.
#ifndef JUDGE_UNITFAULTS_H
#define JUDGE_UNITFAULTS_H

#include "core/results.h"

#include <string>

// Sets p.kinds, each kind's spread for every derived figure and each
// unit's outlier flags. A figure is judged among a kind's units where at
// least JUDGE_MIN_HOSTS of them have a median; a kind of fewer units is
// judged by the model (and the references) only. Derived figures only:
// each is a program's counts over its fixed work, so a raw count would
// only say the same twice.
void judgeunits(programresult &p);

// The kind group p's unit at index unit belongs to, or null.
const kindgroup *groupof(const programresult &p, size_t unit);

// A kind group's units as the verdicts name them: "the node's 8 units",
// with the kind where the node has more than one, "the node's 5
// IntelCore units".
std::string peerswords(const programresult &p, const kindgroup &g);

// A kind group's units in a heading: "8 units" or "5 IntelCore units".
std::string unitswords(const programresult &p, const kindgroup &g);

// Whether a unit of p failed, has a judged figure outside its range, or
// is an outlier of the node.
bool unitatfault(const unitresult &u);

// Units of p by their CPUs, as ranges: "CPU 6", "CPUs 2,5-7"; every unit
// of the program is all of what they are, "all 15 cores" (-c each: one CPU
// of every core, or "all 2 cache domains" for the sweep's), "all 4 CPUs"
// (-c LIST), and on a node of several kinds every unit of one kind "all 8
// IntelAtom cores".
std::string unitcpustext(const runresults &r, const programresult &p, const std::vector<int> &cpus);

#endif
