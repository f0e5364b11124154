// papiprobes merge: compares the run documents of a cluster's nodes and
// names the outliers.
#ifndef COMMANDS_MERGE_H
#define COMMANDS_MERGE_H

#include "commands/options.h"

#include <vector>

// The options of papiprobes merge, for getopt and --help.
const std::vector<optiondoc> &mergeoptiondocs();

// argv[0] is "merge". Returns the exit status.
int mergecommand(int argc, char **argv);

#endif
