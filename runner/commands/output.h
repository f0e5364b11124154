// Writing a command's output to standard output or to a file (-o).
#ifndef COMMANDS_OUTPUT_H
#define COMMANDS_OUTPUT_H

#include "core/error.h"

#include <optional>
#include <string>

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
// for replacing it would destroy it. A failure, named by path, is a usage
// error.
std::optional<error> openoutput(const std::string &path, outputfile &o);

// Writes text to standard output or to o, then closes o; a temporary file
// is renamed over its target, so a reader never sees half a file, or
// removed when that fails. A failure is the command's (EXIT_FAILED).
std::optional<error> writeoutput(outputfile &o, const std::string &text);

// Writes text to the output opened, before the rest, which writeoutput
// writes and ends with; a failure is as writeoutput's.
std::optional<error> writeoutputpart(outputfile &o, const std::string &text);

// Closes o and removes its temporary file, where nothing is written.
void dropoutput(outputfile &o);

#endif
