// Counter harness shared by every measurement program: one clock, the
// counter steps around one counting window, and the failure report.
//
// Shape of a run, as each program's main follows it:
//   checkcounters();                 first PAPI calls, bring the library up
//   ... preparation (not timed, not counted) ...
//   t0 = gettime();
//   startcounters(events, &evset);   counting window opens on return
//   ... workload, nothing else ...
//   readcounters(evset, values);     window closes at its first call
//   t1 = gettime();
//   ... report lines, then checkreport() ...
//
// Every step either succeeds and returns, or reports its failure on
// standard error and ends the process with status 1.
#ifndef HARNESS_H
#define HARNESS_H

// Number of events every program counts; the length of events and values.
const int NEVENTS = 2;

// Process virtual (CPU) time in seconds, single precision. Only the
// difference of two readings means anything.
float gettime();

// Brings PAPI up with its CPU component (perf_event) alone, the others
// disabled, and requires at least NEVENTS hardware counters of it.
void checkcounters();

// Starts counting events[0..NEVENTS-1], in that order. The event set is
// created here and handed back through evset for readcounters.
void startcounters(int events[NEVENTS], int *evset);

// Stores the counts since the start into values, in the order of events,
// and sets the counters back to zero; they keep running.
void readcounters(int evset, long long values[NEVENTS]);

// Ends the run if the report could not be written (full device, closed
// stream). Called once, after the last report line.
void checkreport();

// Writes msg to standard error as its raw bytes and exits with status 1.
[[noreturn]] void failwith(const char *msg);

// Prints fmt to standard error with PAPI's text for code in place of its
// one %s, and exits with status 1.
[[noreturn]] void failwith(const char *fmt, int code);

// Keeps the compiler from moving memory accesses across this point, so a
// measured loop starts and ends exactly where the counters do.
__attribute__((always_inline)) inline void clobbermemory() { asm volatile("" ::: "memory"); }

// Makes v look read and rewritten in a register, so a loop over it can be
// neither removed nor folded; it emits no instruction of its own.
__attribute__((always_inline)) inline void donotoptimize(int &v) { asm volatile("" : "+r"(v)); }

#endif
