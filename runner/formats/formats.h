// The output formats of papiprobes run.
#ifndef FORMATS_FORMATS_H
#define FORMATS_FORMATS_H

#include "core/results.h"

#include <optional>
#include <string>
#include <vector>

// One JSON document, for scripts and for papiprobes merge.
std::string formatjson(const runresults &r);

// host,program,run,figure,value,verdict rows (RFC 4180); on units
// host,program,cpu,kind,run,figure,value,verdict.
std::string formatcsv(const runresults &r);

// One CSV line of fields, each quoted as RFC 4180 has it where it must be,
// ended by CRLF; papiprobes merge writes its rows with it too.
std::string csvrow(const std::vector<std::string> &fields);

// Prometheus' text exposition format (0.0.4), as node_exporter's textfile
// collector reads it; now is the timestamp written, in seconds.
std::string formatprom(const runresults &r);
std::string formatprom(const runresults &r, double now);

// The metric that carries the figure or derived figure key, without its
// labels; null for a key the metrics do not know.
std::optional<std::string> promname(const std::string &key);

// A label value escaped as that format has it, invalid UTF-8 replaced.
std::string promlabel(const std::string &text);

// Where the runs ran, as the table and the page head them: "on every core
// and cache domain", "on every core and cache domain of CPUs 0-7, 8 of the
// node's 16", "on CPUs 0,8-15", "pinned to CPU 3" or "not pinned".
std::string cpusheadtext(const runresults &r);

// For a person: per program, its figures and derived figures, or its failure.
std::string formattable(const runresults &r);

// The same as one self-contained HTML page, each figure's runs on a strip
// plot, each derived figure against its model range.
std::string formathtml(const runresults &r);

// How a failure ended: "failed on run 2, exit status 1" or "failed on run
// 1, SIGSEGV".
std::string failurehead(const failure &f);

// The hint every program of several failed with, the machine's own (no
// PMU, say), which the table and the page say once after them all.
std::optional<std::string> sharedhint(const runresults &r);

// What a simulated run's figures are, with the caches it simulated.
std::string simulatedtext(const geometry &g);

// When and on what the runs were made, for the heading of the table and
// the page: "2026-12-18T20:05:02Z, kernel 6.1.0-13-amd64, PAPI 7.0.0.0".
std::string provenancetext(const provenance &p);

#endif
