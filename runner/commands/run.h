// papiprobes run: repeated, pinned runs of the probes, their statistics
// and verdicts, in table, CSV or JSON.
#ifndef COMMANDS_RUN_H
#define COMMANDS_RUN_H

// argv[0] is "run". Returns the exit status.
int runcommand(int argc, char **argv);

#endif
