// Runs one of the real programs as a child process, with the PAPI stand-in
// preloaded (or real PAPI), and collects what it did.
#ifndef RUNPROG_H
#define RUNPROG_H

#include <string>
#include <vector>

// Where the child's standard output goes.
enum outmode { OUT_CAPTURE, OUT_DEVFULL, OUT_CLOSED };

struct runresult {
    std::string out;               // standard output
    std::string err;               // standard error
    int status;                    // exit status, or -1 if not a normal exit
    std::vector<std::string> log;  // the stand-in's log, one entry a line
};

// Runs prog with the stand-in preloaded and env ("NAME=value") added.
runresult runstub(const std::string &prog, const std::vector<std::string> &env,
                  const std::vector<std::string> &args = {}, outmode mode = OUT_CAPTURE);

// Runs prog against the real PAPI library.
runresult runreal(const std::string &prog);

// Whether err is exactly one message a program may end with: one of the
// fixed texts given, or a start or read failure carrying PAPI's text.
bool knownfailure(const std::string &err, const std::vector<std::string> &fixed);

// Index of the first log line that starts with prefix, or -1.
int findline(const std::vector<std::string> &log, const std::string &prefix);

// Index of the last log line that starts with prefix, or -1.
int findlast(const std::vector<std::string> &log, const std::string &prefix);

// Number of log lines that start with prefix.
int countlines(const std::vector<std::string> &log, const std::string &prefix);

// Sum of the counts of the "rand N" lines between log lines from and to
// (from inclusive, to exclusive).
long randdraws(const std::vector<std::string> &log, int from, int to);

#endif
