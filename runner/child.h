// Running one program as a child process: pinned to a CPU, in its own
// process group, with a time limit, its standard output and error kept.
#ifndef CHILD_H
#define CHILD_H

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
    // Called about once a second with the seconds elapsed, while the child
    // runs; unset, nothing wakes the runner until the child ends.
    std::function<void(double)> tick;
};

struct childresult {
    std::string spawnerror;  // non-empty: the child could not be started
    std::string out, err;
    std::optional<int> exitstatus;
    std::optional<int> signal;  // the signal that ended it
    bool timedout = false;      // killed, with its process group, past the limit
};

childresult runchild(const childspec &spec);

// The CPUs this process may run on, in increasing order.
std::vector<int> allowedcpus();

// name in the folder of the running executable, else on PATH; null when
// neither has an executable file of that name.
std::optional<std::string> findprogram(const std::string &name);

// name on PATH only.
std::optional<std::string> findonpath(const std::string &name);

// "SIGSEGV", or "signal 77" for one without a name.
std::string signalname(int sig);

#endif
