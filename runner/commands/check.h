// papiprobes check: what this machine's PAPI offers each program, how far
// the program's own steps get, and why it cannot count where it cannot.
#ifndef COMMANDS_CHECK_H
#define COMMANDS_CHECK_H

#include "commands/options.h"

#include <vector>

// The options of papiprobes check, for getopt and --help.
const std::vector<optiondoc> &checkoptiondocs();

// argv[0] is "check". Returns the exit status: 0 when every program can
// count, 1 when one cannot (or cannot be asked), 2 for a usage error.
int checkcommand(int argc, char **argv);

#endif
