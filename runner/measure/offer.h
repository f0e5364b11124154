// What a PAPI offers the programs, as papioffer reports it, and the one
// outcome each program must then have. Tests that run the programs against
// the real PAPI expect that outcome, never one machine's answer.
//
// papioffer PROGRAM brings PAPI up as the harness does and takes the
// program's own steps, stopping where the program would stop. One line a
// step, in the order they happen:
//   init ok | init failed RESULT         PAPI_library_init
//   counters N                           PAPI_num_cmp_hwctrs of perf_event
//   query EVENT RESULT                   PAPI_query_event (spin probes: the
//                                        cycle event, before the start)
//   start RESULT [TEXT]                  create, add and start: the first
//                                        result that is not PAPI_OK, or 0
//   read RESULT [TEXT]                   read, then reset, likewise
// then, for the record, "query EVENT RESULT" for each event of the program
// not asked yet, and last "expect report" or "expect MESSAGE".
#ifndef MEASURE_OFFER_H
#define MEASURE_OFFER_H

#include <optional>
#include <string>

struct outcome {
    bool report;      // a complete report, exit status 0, nothing on standard error
    std::string err;  // otherwise the one line on standard error, newline included
};

// The outcome offer gives program (colsweep, spinprobe, spinprobe-small);
// nothing when offer lacks a step the program would take, or when the
// program is none of the three.
std::optional<outcome> expectedoutcome(const std::string &offer, const std::string &program);

// offer in words: how far program's steps got and where they stopped,
// "PAPI comes up; perf_event offers 6 counters; starting PAPI_L1_DCM and
// PAPI_L3_DCM fails: Event does not exist; it does not know PAPI_L1_DCM
// (PAPI_query_event gives -7)."
std::string offerwords(const std::string &offer, const std::string &program);

#endif
