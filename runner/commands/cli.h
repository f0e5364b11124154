// What every subcommand shares at the edge: exit statuses, the usage
// text, and writing the output to standard output or to a file.
#ifndef COMMANDS_CLI_H
#define COMMANDS_CLI_H

#include "core/status.h"

#include <cstdio>
#include <getopt.h>
#include <string>
#include <vector>

// The synopsis of every subcommand, to out.
void usage(FILE *out);

// The synopsis of run, calibrate and merge, for their --help.
std::string runsynopsis();
std::string calibratesynopsis();
std::string checksynopsis();
std::string mergesynopsis();

// Writes "papiprobes: MESSAGE" and the usage to standard error.
void usageerror(const std::string &message);

// One option of a subcommand: what getopt_long takes, and its one line in
// --help. A subcommand's table of these is the one list of its options, so
// the help cannot leave one out.
struct optiondoc {
    const char *name;   // the long option, --name
    int val;            // what getopt_long returns for it
    bool letter;        // val is also its short option, -val
    const char *value;  // the value's name; nullptr for an option without one
    const char *help;   // its line in --help
};

// getopt_long's table for docs, ended by its zero entry.
std::vector<option> longoptions(const std::vector<optiondoc> &docs);

// getopt_long's short options for docs, led by ':' so that a missing value
// is told from an unknown option.
std::string shortoptions(const std::vector<optiondoc> &docs);

// --help of a subcommand (command: "run", "merge", ...): its synopsis,
// one line per option, its exit statuses, then where the rest is.
void help(FILE *out, const std::string &synopsis, const std::vector<optiondoc> &docs, const std::string &command);

// The exit statuses of command, one line each, "  4  what it means", to out.
void statuslines(FILE *out, const std::string &command);

// The lines of docs, "  -n, --runs=RUNS  text", to out.
void optionlines(FILE *out, const std::vector<optiondoc> &docs);

// Where -o sends the output. It is opened before the work that fills it,
// so a folder that cannot be written is found at once, not after minutes
// of runs.
struct outputfile {
    std::string path;    // as given; empty or "-": standard output
    std::string target;  // the file replaced: path, or the file its links lead to
    std::string tmp;     // the temporary file beside target; empty: written in place
    int fd = -1;
};

// Opens path for writeoutput. A regular file (or none yet) gets a
// temporary file beside it, with the mode the umask gives, to be renamed
// over it; a symbolic link is followed, so the file it leads to is
// replaced and the link stays; anything else that exists (a device, a
// FIFO) is opened to be written in place, as a shell's redirection would,
// for replacing it would destroy it. On failure returns false and sets
// error to a message naming path.
bool openoutput(const std::string &path, outputfile &o, std::string &error);

// Writes text to standard output or to o, then closes o; a temporary file
// is renamed over its target, so a reader never sees half a file, or
// removed when that fails. On failure returns false and sets error.
bool writeoutput(outputfile &o, const std::string &text, std::string &error);

// Writes text to the output opened, before the rest, which writeoutput
// writes and ends with; false with error set when it cannot be written.
bool writeoutputpart(outputfile &o, const std::string &text, std::string &error);

// Closes o and removes its temporary file, where nothing is written.
void dropoutput(outputfile &o);

#endif
