// Runs one of the real programs as a child process, with the PAPI stand-in
// preloaded (or real PAPI), and collects what it did.
#ifndef RUNPROG_H
#define RUNPROG_H

#include "measure/offer.h"

#include <optional>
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

// Runs prog against the real PAPI library (nothing preloaded), with env
// ("NAME=value") added.
runresult runreal(const std::string &prog, const std::vector<std::string> &env = {},
                  const std::vector<std::string> &args = {});

// Runs prog as runstub does, with its standard output line-buffered
// (stdbuf -oL), as it is on a terminal.
runresult runlinebuffered(const std::string &prog, const std::vector<std::string> &env,
                          outmode mode);

// The stand-in's log of a counter check that passes on its default
// components: all but perf_event disabled before the library comes up,
// then perf_event asked for its counters.
extern const std::vector<std::string> BRINGUP;

// The first n lines of log (all of it when shorter).
std::vector<std::string> firstlines(const std::vector<std::string> &log, size_t n);

// Whether Linux exposes a processor PMU here (a cpu* event source).
bool haspmu();

// The outcome the real PAPI gives program here, from papioffer run against
// it with nothing preloaded; report gets papioffer's report (offer.h), or
// what went wrong when there is no outcome.
std::optional<outcome> realoutcome(const std::string &program, std::string &report);

// Compiles a German locale (a comma for the decimal mark) into dir and
// returns dir, the LOCPATH to run with LC_ALL=de_DE.UTF-8; "" on failure.
std::string germanlocale(const std::string &dir);

// Index of the first log line that starts with prefix, or -1.
int findline(const std::vector<std::string> &log, const std::string &prefix);

// Index of the last log line that starts with prefix, or -1.
int findlast(const std::vector<std::string> &log, const std::string &prefix);

// Number of log lines that start with prefix.
int countlines(const std::vector<std::string> &log, const std::string &prefix);

// Sum of the counts of the "rand N" lines between log lines from and to
// (from inclusive, to exclusive).
long randdraws(const std::vector<std::string> &log, int from, int to);

// The names in folder, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &folder);

// Processes alive, zombies aside, whose environment holds the setting
// mark ("NAME=value"), after waiting up to 30 s for them to end.
int stillrunning(const std::string &mark);

// AddressSanitizer (cmake -DPROBES_SANITIZE=ON) reserves terabytes of
// address space for its shadow memory and keeps freed memory in
// quarantine: a sanitized program cannot start under a limit of its
// address space, and its peak memory is not its own. The tests of bounded
// memory lift such limits there and leave the peak out.
#ifdef __SANITIZE_ADDRESS__
const bool ADDRESSSANITIZER = true;
#else
const bool ADDRESSSANITIZER = false;
#endif

// While one lives, this process and the children it starts have the soft
// limit of resource (RLIMIT_FSIZE, RLIMIT_AS) set to value. A write past
// a file size limit then fails with EFBIG (SIGXFSZ is ignored meanwhile).
struct resourcelimit {
    resourcelimit(int resource, long value);
    ~resourcelimit();
    int resource;
    long saved;
    void (*savedhandler)(int);
};

#endif
