// What every subcommand shares at the edge: the usage, --help, and the
// one place a message to the user is printed.
#ifndef COMMANDS_CLI_H
#define COMMANDS_CLI_H

#include "commands/table.h"
#include "core/error.h"

#include <cstdio>
#include <string>

// The synopsis of every subcommand, to out.
void usage(FILE *out);

// papiprobes --help: the synopses, every subcommand's options and exit
// statuses, to out.
void toplevelhelp(FILE *out);

// --help of c: its synopsis, one line per option, its exit statuses, then
// where the rest is.
void help(FILE *out, const commanddef &c);

// The exit statuses of c, one line each, "  4  what it means", to out.
void statuslines(FILE *out, const commanddef &c);

// Writes "papiprobes: MESSAGE" and the usage to standard error; returns
// EXIT_USAGE.
int usageerror(const std::string &message);

// The same for a usage error of c, its name before message where c's
// errors name it.
int usageerror(const commanddef &c, const std::string &message);

// Writes "papiprobes: MESSAGE" to standard error: a note, or what a
// command failed of.
void say(const std::string &message);

// says message; returns status.
int fail(int status, const std::string &message);

// says what failed, once; returns its status.
int fail(const error &e);

#endif
