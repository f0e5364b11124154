// The three output formats of papiprobes run.
#ifndef FORMATS_H
#define FORMATS_H

#include "results.h"

#include <string>

// One JSON document, for scripts and for papiprobes merge.
std::string formatjson(const runresults &r);

// host,program,run,figure,value rows (RFC 4180).
std::string formatcsv(const runresults &r);

// For a person: per program, its figures and derived figures, or its failure.
std::string formattable(const runresults &r);

#endif
