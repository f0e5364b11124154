// Repeated runs of one program, and what they give: figures, their
// statistics, the derived figures and their verdicts, or the failure.
#ifndef MEASURE_MEASURE_H
#define MEASURE_MEASURE_H

#include "measure/hints.h"
#include "machine/machine.h"
#include "catalogue/programs.h"
#include "core/results.h"
#include "measure/simulated.h"
#include "machine/topology.h"

#include <functional>
#include <string>
#include <vector>

struct measurespec {
    int runs = 5;
    std::optional<int> cpu;
    double timeout = 120;
    std::vector<std::string> prefix;  // a tool that runs each program, with its arguments
    std::vector<std::string> env;     // "NAME=value" for every run
    const simspec *sim = nullptr;     // set: every run under the cache simulator
    // Called about once a second with the seconds elapsed while a run goes on.
    std::function<void(double)> tick;
    // Called when a stop signal ends a run, before papiprobes ends: what
    // the runner made must not outlive it.
    std::function<void()> onstop;
};

// Runs p spec.runs times, one after the other, up to its first failure.
// status is told "run K of N" before each run.
programresult measure(const programdef &p, const measurespec &spec, const machine &m,
                      const countingfacts &facts, const std::function<void(int run)> &status);

// Runs p spec.runs times on each of units (-c each or -c LIST), as many
// side by side as share nothing p measures, each unit's runs up to its
// first failure. machineof gives the facts the model judges a unit's CPU
// by; status is told the run and how many units run at once.
programresult measureunits(const programdef &p, const measurespec &spec, const std::vector<cpuplace> &units,
                           const std::function<machine(int cpu)> &machineof, const countingfacts &facts,
                           const std::function<void(int run, size_t atonce)> &status);

// The statistics and verdicts of the completed runs' figures.
void summarizeruns(const programdef &p, const std::vector<figureset> &runs, const machine &m,
                   programresult &r);

#endif
