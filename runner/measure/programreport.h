// Reading a program's report against its fixed lines.
#ifndef MEASURE_PROGRAMREPORT_H
#define MEASURE_PROGRAMREPORT_H

#include "catalogue/programs.h"
#include "core/results.h"

#include <string>

// Reads out, a program's whole standard output, into figures. Each line
// must be the next "LABEL = VALUE" of p's report; a value that is not a
// finite number (colsweep's "inf" rate) gives a null figure. On anything
// else returns false with error set: "unexpected report line N: ...",
// "impossible figure on report line N: ..." for a negative count, or
// "incomplete report: N of M lines".
bool readreport(const programdef &p, const std::string &out, figureset &figures, std::string &error);

#endif
