// Reading a program's report against its fixed lines.
#ifndef MEASURE_PROGRAMREPORT_H
#define MEASURE_PROGRAMREPORT_H

#include "catalogue/programs.h"
#include "core/error.h"
#include "core/results.h"

#include <string>

// Reads out, a program's whole standard output, as its figures. Each line
// must be the next "LABEL = VALUE" of p's report; a value that is not a
// finite number (colsweep's "inf" rate) gives a null figure. Anything else
// is an error: "unexpected report line N: ...", "impossible figure on
// report line N: ..." for a negative count, or "incomplete report: N of M
// lines".
result<figureset> readreport(const programdef &p, const std::string &out);

#endif
