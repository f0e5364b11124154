// papiprobes' subcommands, listed once: main runs them from here, and the
// usage, every --help and every usage error are written from here.
#ifndef COMMANDS_TABLE_H
#define COMMANDS_TABLE_H

#include "commands/options.h"

#include <string>
#include <vector>

// What an exit status of a subcommand means, as its manual page says.
struct statusdoc {
    int status;
    const char *words;
};

struct commanddef {
    const char *name;
    int (*function)(int argc, char **argv);  // argv[0] is name; returns the exit status
    const char *synopsis;                    // its lines, one for each way it is called
    const std::vector<optiondoc> &(*options)();
    std::vector<statusdoc> statuses;
    // Whether a usage error names the command, "papiprobes: merge: ...".
    // Run's do not, and say "option -n needs an argument" of a missing
    // value (its letter, as getopt gives it) where the others say
    // "option --group-by needs a value" (as written).
    bool namedinerrors;
    std::vector<format> formats;  // what -f takes, as its refusal lists them
};

// Every subcommand, in the order the usage and --help show them.
const std::vector<commanddef> &commandtable();

// The subcommand called name, or nullptr.
const commanddef *findcommand(const std::string &name);

// The synopsis of papiprobes alone, and its options.
extern const char TOPLINES[];
const std::vector<optiondoc> &topoptiondocs();

#endif
