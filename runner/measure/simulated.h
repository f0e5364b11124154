// Simulated runs: a program under callgrind's cache simulator with
// papiprobes' own PAPI preloaded, and the counts of its counting window
// read back from callgrind's profile.
#ifndef MEASURE_SIMULATED_H
#define MEASURE_SIMULATED_H

#include "core/cache.h"
#include "core/error.h"
#include "core/results.h"

#include <optional>
#include <string>
#include <vector>

// What callgrind counted inside the window (collection is on only there).
struct windowcounts {
    long long ir = 0;    // instructions
    long long d1mr = 0;  // level-1 data read misses
    long long d1mw = 0;  // level-1 data write misses
    long long ilmr = 0;  // last-level instruction misses
    long long dlmr = 0;  // last-level data read misses
    long long dlmw = 0;  // last-level data write misses
};

// Reads the "events:" and "summary:" lines of a callgrind profile, or says
// why it cannot; a negative count, or counts whose sums overflow, are
// errors too.
result<windowcounts> readprofile(const std::string &path);

// A figure of a simulated run; no value where the simulator has none.
struct simfigure {
    std::string key;
    std::optional<double> value;
};

// What simulation makes of a report's figures, given their keys: the miss
// counts from the window (l1_dcm, l3_dcm, l3_tcm), null for what the
// simulator does not count (cycles, seconds, mflops), and instructions
// added. Keys not listed keep the program's own value.
std::vector<simfigure> simulatedfigures(const std::vector<std::string> &keys, const windowcounts &w);

// file in lib/papiprobes of an install (exedir/../lib/papiprobes) or of
// the build tree (exedir/lib/papiprobes), as its real path; null when
// neither has it. The simulator's library and check's helper live there.
std::optional<std::string> findinlib(const std::string &exedir, const std::string &file);

// The preloaded library, relative to the folder of the papiprobes
// executable: in an install (bin/../lib/papiprobes) or the build tree.
std::optional<std::string> findsimlib(const std::string &exedir);

// The geometry to simulate: CPU 0's from the sysfs folder, each level
// adjusted to the nearest valgrind accepts, and the levels given with
// --cache in place of the machine's. The machine's is not read when both
// are given. Caches that cannot be read are a usage error: --cache gives
// them.
result<geometry> simgeometry(const std::vector<cacheoption> &given, const std::string &sysfs);

// What every simulated run shares.
struct simspec {
    std::string valgrind;
    std::string lib;
    geometry caches;
};

// One simulated run, ready to spawn: argv (valgrind first), the variables
// to set in the child's environment, and a private folder for valgrind's
// profile and log, removed by endsim.
struct simrun {
    std::string dir;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// Makes the private folder and the command that runs program under
// valgrind with lib preloaded and geometry g, or why it cannot.
result<simrun> startsim(const std::string &valgrind, const std::string &lib, const std::string &program,
                        const geometry &g);

// After a run that gave its report: the report's figures as simulation
// makes them (simulatedfigures), from the profile; or why they cannot be.
std::optional<error> takewindow(const simrun &s, figureset &figures);

// The counts of a run that ended: from its profile. A window that holds no
// instruction was never opened under the simulator (the library was not
// loaded, say), which is a failure too.
result<windowcounts> readwindow(const simrun &s);

// valgrind's own messages of a run, for a run that failed: its log
// without the banner, the notes on the host's caches and the statistics.
std::string simlog(const simrun &s);

// Removes the private folder and what valgrind left in it.
void endsim(const simrun &s);

#endif
