// The workloads' model: the range each derived figure's median is
// expected in on a machine, and why it follows from the workload. The
// runner judges a run by it, and merge lists the hosts a run judged
// outside it.
#ifndef CATALOGUE_MODEL_H
#define CATALOGUE_MODEL_H

#include "machine/machine.h"
#include "core/results.h"

#include <functional>
#include <string>

// The range a median is judged against; not judged at all when !judged.
struct range {
    bool judged = false;
    figure low, high;
};

struct modelrange {
    std::function<range(const machine &)> expect;
    std::string why;
    // Which way a median lies when the CPU runs slow: +1 higher (time per
    // element), -1 lower (a clock), 0 for a figure that is no speed.
    int slower = 0;
};

// The model of the derived figure key (every program's keys are its own;
// the two spin probes share theirs). A key it does not know is not judged.
modelrange modelof(const std::string &key);

#endif
