// The options of papiprobes run.
#ifndef COMMANDS_RUNOPTIONS_H
#define COMMANDS_RUNOPTIONS_H

#include "commands/options.h"
#include "core/cache.h"

#include <optional>
#include <string>
#include <vector>

// The per-run limit of simulated runs unless -t says otherwise.
const double SIMULATED_TIMEOUT = 600;

// What -c asks for: one CPU for every run (or none), or units: every core
// and cache domain (each), or a list of CPUs, each its own unit.
enum class cpumode { pinned, each, list };

struct runoptions {
    int runs = 5;          // 1 for simulated runs unless -n says otherwise
    bool runsgiven = false;
    cpumode cpus = cpumode::pinned;
    std::optional<int> cpu;  // pinned: the CPU every run is pinned to; null: none
    std::vector<int> cpulist;  // list: the CPUs, increasing, each once
    format output = format::table;
    std::string file;        // -o; empty: standard output
    std::string reasonfile;  // --drain-reason; empty: none
    double timeout = 120;    // seconds per run (SIMULATED_TIMEOUT for simulated runs)
    bool timeoutgiven = false;
    std::vector<std::string> programs;
    bool help = false;
    bool simulate = false;                // --simulate: under valgrind's cache simulator
    std::vector<cacheoption> caches;      // --cache, in the order given
    // --references: the file, or "none"; not given: the default file where
    // it exists.
    std::optional<std::string> references;
};

// A CPU list as -c takes it, "0,8-15": whole numbers and ranges A-B with
// A <= B, comma-separated; null when text is none. The CPUs come out in
// increasing order, each once.
std::optional<std::vector<int>> parsecpulist(const std::string &text);

// The options of papiprobes run, for getopt and --help.
const std::vector<optiondoc> &runoptiondocs();

// Parses argv (argv[0] is "run") into o. allowed is the set of CPUs this
// process may run on, in increasing order; the default CPU is its highest.
// On a usage error returns false with error set.
bool parserunoptions(int argc, char **argv, const std::vector<int> &allowed, runoptions &o,
                     std::string &error);

#endif
