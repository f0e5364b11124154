// The reason a node is drained for: the one place that words it, from a
// run's results, for the health check (papiprobes run --drain-reason).
#ifndef JUDGE_DRAIN_H
#define JUDGE_DRAIN_H

#include "core/results.h"

#include <string>

// Every drain of the runner's starts so, and only those are the health
// check's to resume.
const char *const DRAIN_PREFIX = "papiprobes:";

// Slurm keeps a reason of any length, but people read it in sinfo -R and
// scontrol show node.
const size_t DRAIN_REASON_MAX = 200;

// The first program at fault, in the order run, one printable line:
//   "papiprobes: fail colsweep: FIRST LINE OF ITS MESSAGE"
//   "papiprobes: out colsweep KEY median M outside LOW to HIGH"
//   "papiprobes: out colsweep KEY median M outside reference LOW to HIGH (...)"
//   "papiprobes: out spinprobe CPU 6 KEY median M off the node's 8 units, normal LOW to HIGH"
//   "papiprobes: busy colsweep: FIRST LINE OF ITS MESSAGE"
//   "papiprobes: nopmu colsweep: FIRST LINE OF ITS MESSAGE"
// Units are compared with their own CPU kind's, named where the node has
// more than one ("off the node's 6 IntelCore units"), and a figure slow in
// runs during which the CPU was throttled says so before its key
// ("CPU 6 throttled: ghz median ..."). Several units are said as ranges,
// every unit that failed alike or that is at fault on the first figure,
// "CPUs 2,5-7 KEY medians M1 to M2 ...", and every unit as all of them,
// "all 15 cores" (-c each), "all 4 CPUs" (-c LIST), "all 8 IntelAtom
// cores" (every unit of a kind):
//   "papiprobes: fail spinprobe all 15 cores: FIRST LINE OF ITS MESSAGE"
// so sinfo -R's 20 characters tell a failure from a figure outside and
// begin the program's name. "busy" is a start that found the counters held
// by another program (counters_busy), which the health check leaves the
// node as it is for; "nopmu" is a failure to count where Linux exposes no
// PMU at all, which a site that expects no counters may let pass. Each is
// named only when the run has no fault of another kind, "busy" before
// "nopmu". Empty when every program ran and no judged figure is outside.
std::string drainreason(const runresults &r);

#endif
