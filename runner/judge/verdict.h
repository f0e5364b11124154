// Verdicts and their words: a median against its range, a run's exit
// status, a range as a person reads it.
#ifndef JUDGE_VERDICT_H
#define JUDGE_VERDICT_H

#include "catalogue/programs.h"
#include "core/results.h"

#include <string>

// Where median falls against r.
verdict judge(const range &r, figure median);

const char *verdictname(verdict v);

// 1 when a program failed (on any unit), 4 when a judged figure is
// outside its range or a unit is an outlier of the node, else 0.
int exitstatusof(const runresults &r);

// The run's verdict in one word, as every run document carries it:
//   "failed"      a program failed (exit 1)
//   "unmeasured"  every failure is the machine's inability to count: no
//                 PMU, no permission, counters held by another program
//                 (exit 1; not a fault of the node's hardware)
//   "outside"     a judged figure is outside its range (exit 4)
//   "outlier"     a unit is off its kind's other units (exit 4)
//   "pass"        none of these (exit 0)
// in that order where several hold.
std::string runverdict(const runresults &r);

// Whether a failure reason (FAILUREREASONS) says the node could not
// count, rather than that it counted wrong or broke.
bool unmeasuredreason(const std::string &reason);

// The run's verdict in one line, for the end of the table: "verdict: all
// figures expected", or what kept it from that and the exit status,
// "verdict: 2 figures outside, 1 program failed: exit 1". Where figures
// with a range had no value, what was judged and what not: "verdict: 4
// figures judged, all expected; not judged, not simulated: spinprobe
// cycles_per_iteration, ghz".
std::string verdictline(const runresults &r);

// A range in words, each bound written by number: "0.9 to 2.5", "at most
// 0.001", "at least 3", or empty when both bounds are open.
std::string rangetext(const figure &low, const figure &high, std::string (*number)(double));

// A derived figure's range so, its bounds as they read back exactly.
std::string rangetext(const derivedresult &d);

// Why a derived figure of program is expected in its range, or null.
const std::string *whyexpected(const std::string &program, const std::string &key);

#endif
