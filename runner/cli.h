// What every subcommand shares at the edge: exit statuses, the usage
// text, and writing the output to standard output or to a file.
#ifndef CLI_H
#define CLI_H

#include <cstdio>
#include <string>

// Exit statuses of papiprobes.
const int EXIT_OK = 0;
const int EXIT_FAILED = 1;   // a program failed, or the output could not be written
const int EXIT_USAGE = 2;    // bad command line, or (merge) an unreadable input
const int EXIT_OUTSIDE = 4;  // run: a judged figure outside its range; merge: an outlier or failure

// The synopsis of every subcommand, to out.
void usage(FILE *out);

// Writes "papiprobes: MESSAGE" and the usage to standard error.
void usageerror(const std::string &message);

// Writes text to standard output, or with path given to that file through
// a temporary file beside it and a rename, so a reader never sees half a
// file. On failure returns false and sets error to a message naming path.
bool writeoutput(const std::string &path, const std::string &text, std::string &error);

#endif
