// What a run of papiprobes found: value types only. Every figure is
// optional: null where a program did not give it or it cannot be
// computed, never a made-up number.
#ifndef RESULTS_H
#define RESULTS_H

#include "provenance.h"
#include "simulate/geometry.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using figure = std::optional<double>;

// One completed run's figures, by key.
using figureset = std::map<std::string, figure>;

// A figure over the completed runs, in run order, and its summary.
struct stats {
    std::vector<figure> values;
    figure min, median, max, mean;
    figure cv;  // sample standard deviation over the mean
};

enum class verdict { expected, outside, unjudged };

// A derived figure over the completed runs, and the verdict on its median
// against the range the model gives on this machine (null bounds: open).
struct derivedresult {
    std::vector<figure> values;
    figure median;
    figure low, high;
    verdict judged = verdict::unjudged;
};

// The run a program failed on, and why.
struct failure {
    int run = 0;
    std::optional<int> exitstatus;
    std::optional<std::string> signal;  // "SIGSEGV"
    std::string message;
    std::optional<std::string> hint;
};

struct programresult {
    std::string program;
    int requested = 0;
    int completed = 0;
    std::optional<failure> failed;
    std::vector<std::pair<std::string, stats>> figures;  // in report order
    std::vector<std::pair<std::string, derivedresult>> derived;
};

struct runresults {
    std::string version;
    std::string host;
    std::optional<std::string> cpumodel;
    std::optional<int> pinnedcpu;
    std::optional<geometry> caches;  // the geometry simulated; null: counted on the machine
    provenance made;                 // when and on what; its time is the end of the runs
    std::vector<programresult> programs;
};

#endif
