// The three programs as the runner knows them: each report's lines and
// figure keys, the derived figures, each with the range the workloads'
// model gives it, and the metric each figure is written as. One table, so
// a program, a line or a figure is added in one place.
#ifndef CATALOGUE_PROGRAMS_H
#define CATALOGUE_PROGRAMS_H

#include "machine/machine.h"
#include "core/results.h"
#include "machine/topology.h"

#include <functional>
#include <string>
#include <vector>

// The range a median is judged against; not judged at all when !judged.
struct range {
    bool judged = false;
    figure low, high;
};

// The Prometheus metric of a figure: one name per quantity, in its base
// unit, so that a sum or an average over its labels means something.
struct metricdef {
    std::string name;  // after papiprobes_, before the unit
    std::string unit;  // "seconds", "hertz", or "" for a count
    double scale = 1;  // the figure times this is in the unit
    std::string help;
};

// One line of a report: "LABEL = VALUE", its value being figure key. A
// count (of events, cycles, operations) cannot be negative.
struct reportline {
    std::string label;
    std::string key;
    bool count = false;
    metricdef metric;
};

struct deriveddef {
    std::string key;
    std::string how;  // how it is computed, in words
    std::function<figure(const figureset &)> compute;
    // The range the workloads' model expects its median in on a machine.
    std::function<range(const machine &)> expect;
    std::string why;  // why the range follows from the workload
    // A count over a fixed number (per element, per iteration): the count's
    // key and the number, so its counting noise follows from the count's.
    std::string count;
    double divisor = 0;
    // Which way a median lies when the CPU runs slow: +1 higher (time per
    // element), -1 lower (a clock), 0 for a figure that is no speed.
    int slower = 0;
    metricdef metric;
};

struct programdef {
    std::string name;
    std::vector<reportline> report;  // in the order the program prints them
    std::vector<std::string> figures;
    std::vector<deriveddef> derived;
    std::vector<deriveddef> simderived;  // besides, in simulated runs only
    unitkind unit = unitkind::core;  // what -c each gives it a unit of
};

// colsweep, spinprobe, spinprobe-small, in the order they run by default.
const std::vector<programdef> &programtable();

// p as a simulated run gives it: with the window's instructions among the
// figures, and the derived figures of simulated runs.
programdef simulateddef(const programdef &p);

// The entry for name, or null.
const programdef *findprogramdef(const std::string &name);

// Whether figure key of p is a count (of events, cycles, instructions),
// in a measured or a simulated run.
bool iscount(const programdef &p, const std::string &key);

// The derived figure key of p, measured or simulated, or null.
const deriveddef *findderived(const programdef &p, const std::string &key);

// The metric of figure key, of any program, measured or simulated (the
// programs that share a key share its metric), or null.
const metricdef *metricof(const std::string &key);

#endif
