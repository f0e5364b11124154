// What a run of papiprobes found: value types only. Every figure is
// optional: null where a program did not give it or it cannot be
// computed, never a made-up number.
#ifndef CORE_RESULTS_H
#define CORE_RESULTS_H

#include "core/provenance.h"
#include "core/cache.h"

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

// A site's reference for a derived figure: what its healthy hosts of one
// CPU model and kind gave (papiprobes calibrate).
struct reference {
    double center = 0;  // their median
    double low = 0, high = 0;
    long hosts = 0;
};

// Which range a figure judged outside missed: the model's physical bounds,
// or, inside them, the site's reference.
enum class missed { none, model, reference };

// A derived figure over the completed runs, and the verdict on its median
// against the range the model gives on this machine (null bounds: open)
// and against the site's reference where there is one.
struct derivedresult {
    std::vector<figure> values;
    figure median;
    figure low, high;
    verdict judged = verdict::unjudged;
    std::optional<reference> ref;
    missed missedrange = missed::none;
    bool outlier = false;  // a unit's: off the median of its node's units of its kind
    // Outside or an outlier on the slow side, in runs during which the
    // CPU's thermal throttle counts rose: slow because it was throttled.
    bool throttled = false;
};

// How far a CPU's thermal throttle counts (core_throttle_count,
// package_throttle_count) rose during a program's runs on it, and in how
// many of the runs they rose.
struct throttling {
    long long core = 0, package = 0;
    int runs = 0;
};

// A derived figure's medians over a program's units, and the stretch
// around their median that the outlier rule counts as normal.
struct unitspread {
    double median = 0, mad = 0;
    double low = 0, high = 0;
    bool judged = false;  // enough units with a median for a verdict
};

// The run a program failed on, and why.
struct failure {
    int run = 0;
    std::optional<int> exitstatus;
    std::optional<std::string> signal;  // "SIGSEGV"
    std::string message;
    std::optional<std::string> hint;
    std::optional<int> cpu;  // the unit's CPU, where the program ran on units
    // One of FAILUREREASONS, whatever the message says: a word a
    // metric's label or a script can hold. "no_pmu" is a failure to count
    // where Linux exposes no PMU at all: what a node without counters
    // gives, not a fault of the node's counters.
    std::string reason;
};

// Every failure reason, a fixed set:
//   no_pmu         Linux exposes no PMU, so nothing can be counted
//   not_permitted  kernel.perf_event_paranoid keeps the runner from counting
//   no_counters    PAPI offers fewer than two counters
//   no_event       the cycle event cannot be counted
//   counters_busy  another program holds the counters the events need
//                  (PAPI_ECNFLCT at the start, after one retry)
//   start_failed   starting the counters failed
//   read_failed    reading the counters failed
//   no_memory      the program could not allocate its memory
//   crashed        a signal ended the program
//   timeout        the program ran past the time limit
//   bad_report     the program ended well but its report cannot be read
//   exit_status    the program ended with a failure status of another kind
//   not_found      no program of that name beside papiprobes nor on PATH
//   not_started    the program could not be started
//   simulator      the cache simulator failed (papiprobes run --simulate)
extern const char *const FAILUREREASONS[15];

struct unitresult;

// The units of one CPU kind (all of a node's units where hwloc knows no
// kinds), and per derived figure the stretch the outlier rule counts as
// normal among them: a unit is compared only with units of its own kind.
struct kindgroup {
    std::optional<std::string> kind;  // null: no kinds known
    std::vector<size_t> units;        // indexes into the program's units
    std::vector<std::pair<std::string, unitspread>> spread;  // per derived figure
};

struct programresult {
    std::string program;
    // RUNS times the units: past what an int holds for a large RUNS.
    long long requested = 0;
    long long completed = 0;
    std::optional<failure> failed;
    std::vector<std::pair<std::string, stats>> figures;  // in report order
    std::vector<std::pair<std::string, derivedresult>> derived;
    // -c each or -c LIST: the node's summary above is over every unit's
    // runs, failed its first unit's failure; each unit's own here.
    std::vector<unitresult> units;
    // The units by kind, the most performant kind first.
    std::vector<kindgroup> kinds;
    // Null where the throttle counts never rose (or sysfs has none); on
    // units, the node's is the sum of its units'.
    std::optional<throttling> throttled;
};

// A program's runs on one CPU, as a unit of -c each or -c LIST.
struct unitresult {
    int cpu = 0;
    std::optional<int> core, cache;  // as hwloc numbers them; null: unknown
    std::optional<std::string> kind;  // its CPU kind's name (kindnames); null: no kinds known
    int kindrank = -1;                // the kind's efficiency rank; -1: unknown
    programresult result;            // its runs, figures and verdicts; no units
};

struct runresults {
    std::string version;
    std::string host;
    std::optional<std::string> cpumodel;
    std::optional<int> pinnedcpu;
    // -c each or a list: the CPUs as asked ("each", "0,8-15"); null otherwise.
    std::optional<std::string> cpus;
    // -c each on fewer CPUs than the node's topology has (an affinity, a
    // Slurm step): the CPUs it could run on, and how many the topology
    // has; empty and 0 when it had every one.
    std::vector<int> eachcpus;
    size_t topologycpus = 0;
    // Why fewer units ran than asked for (simulated counts are the same on
    // every CPU); empty when none.
    std::string unitsnote;
    std::optional<geometry> caches;  // the geometry simulated; null: counted on the machine
    provenance made;                 // when and on what; its time is the end of the runs
    std::string references;          // the references file judged by; empty: none
    std::vector<programresult> programs;
};

#endif
