// Reading a program's report against its fixed lines.
#ifndef REPORT_H
#define REPORT_H

#include "run/programs.h"
#include "results.h"

#include <string>

// Reads out, a program's whole standard output, into figures. Each line
// must be the next "LABEL = VALUE" of p's report; a value that is not a
// finite number (colsweep's "inf" rate) gives a null figure. On anything
// else returns false with error set: "unexpected report line N: ...",
// "impossible figure on report line N: ..." for a negative count, or
// "incomplete report: N of M lines".
bool readreport(const programdef &p, const std::string &out, figureset &figures, std::string &error);

#endif
