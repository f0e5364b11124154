// papiprobes calibrate: reading the documents, writing the references.
#ifndef COMMANDS_CALIBRATE_H
#define COMMANDS_CALIBRATE_H

#include "commands/options.h"

#include <vector>

// The options of papiprobes calibrate, for getopt and --help.
const std::vector<optiondoc> &calibrateoptiondocs();

// argv[0] is "calibrate". Returns the exit status.
int calibratecommand(int argc, char **argv);

#endif
