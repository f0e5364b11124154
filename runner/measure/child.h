// Running one program as a child process: pinned to a CPU, in its own
// process group, with a time limit, its standard output and error kept.
#ifndef MEASURE_CHILD_H
#define MEASURE_CHILD_H

#include "core/error.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct childspec {
    // What to run: argv[0] is a path, or a name looked up on PATH; a tool
    // that runs the program (argv prefix) comes first.
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) ours
    std::optional<int> cpu;        // pinned to this CPU; null: not pinned
    double timeout = 120;          // seconds
    // Seconds to wait before it starts (runchildren waits the longest of
    // its children's at once); a stop signal meanwhile ends the wait as it
    // ends a run.
    double delay = 0;
    // Called about once a second with the seconds elapsed, while the child
    // runs; unset, nothing wakes the runner until the child ends.
    std::function<void(double)> tick;
    // Called when a stop signal (SIGINT, SIGTERM, SIGHUP) ends the run,
    // before papiprobes ends as that signal would end it: what the run made
    // for the child must not outlive it.
    std::function<void()> onstop;
};

// Of what a child writes to its standard output and error, at most this
// much is kept, the start; the rest is read and dropped, so a child that
// writes without end neither blocks nor fills the runner's memory.
const size_t CAPTURE_LIMIT = 65536;

struct childresult {
    std::optional<error> spawnerror; // set: the child could not be started
    std::string out, err;    // the first CAPTURE_LIMIT bytes of each
    size_t outdropped = 0, errdropped = 0;  // the bytes read past them
    std::optional<int> exitstatus;
    std::optional<int> signal;  // the signal that ended it
    bool timedout = false;      // killed, with its process group, past the limit
};

childresult runchild(const childspec &spec);

// Runs every one of specs at once, each with its own limit, and returns
// their results in the same order; the runner sleeps until one of them
// writes or ends. A stop signal ends them all and calls each onstop.
std::vector<childresult> runchildren(const std::vector<childspec> &specs);

// The folder of the running executable ("" for /); null when it cannot
// be read.
std::optional<std::string> exefolder();

// name in the folder of the running executable, else on PATH; null when
// neither has an executable file of that name.
std::optional<std::string> findprogram(const std::string &name);

// name on PATH only.
std::optional<std::string> findonpath(const std::string &name);

// "SIGSEGV", or "signal 77" for one without a name.
std::string signalname(int sig);

#endif
