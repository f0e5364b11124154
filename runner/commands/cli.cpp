/*
 * Prints the usage, the help and the messages, drawing synopses, options and exit statuses from
 * the command table, so a command added there shows up here without a change. Synopses pass
 * through one formatter; usage errors and failures go through say, then hand back a status for the
 * caller to return.
 */
#include "commands/cli.h"
#include "core/status.h"

// lines as a synopsis: "usage: " before the first, its width of blanks
// before the others.
static std::string synopsis(const std::string &lines)
{
    std::string s;
    size_t start = 0;
    while (start < lines.size()) {
        // Every line, the last included, must end in a newline, since end + 1 is where the next
        // one starts; the newline is copied with its line.
        size_t end = lines.find('\n', start);
        s += (start == 0 ? "usage: " : "       ") + lines.substr(start, end + 1 - start);
        start = end + 1;
    }
    return s;
}

void usage(FILE *out)
{
    // Joined before formatting, so only the very first line gets "usage: " and the rest line up
    // under it.
    std::string lines;
    for (const commanddef &c : commandtable())
        lines += c.synopsis;
    fputs(synopsis(lines + TOPLINES).c_str(), out);
}

static const char MANUAL[] = "\nEvery option, figure, format, message and exit status: man papiprobes\n";

void toplevelhelp(FILE *out)
{
    usage(out);
    for (const commanddef &c : commandtable()) {
        fprintf(out, "\nOptions of papiprobes %s:\n", c.name);
        optionlines(out, c.options());
    }
    fputs("\nOptions of papiprobes alone:\n", out);
    optionlines(out, topoptiondocs());
    for (const commanddef &c : commandtable()) {
        fprintf(out, "\nExit status of papiprobes %s:\n", c.name);
        statuslines(out, c);
    }
    fputs(MANUAL, out);
}

void statuslines(FILE *out, const commanddef &c)
{
    for (const statusdoc &d : c.statuses)
        fprintf(out, "  %d  %s\n", d.status, d.words);
}

void help(FILE *out, const commanddef &c)
{
    fputs(synopsis(c.synopsis).c_str(), out);
    fputs("\nOptions:\n", out);
    optionlines(out, c.options());
    fputs("\nExit status:\n", out);
    statuslines(out, c);
    fputs(MANUAL, out);
}

int usageerror(const std::string &message)
{
    say(message);
    usage(stderr);
    fputs("Every option: papiprobes --help; all of it: man papiprobes\n", stderr);
    return EXIT_USAGE;
}

int usageerror(const commanddef &c, const std::string &message)
{
    // With namedinerrors set, a command merge and the message "no input" print as "papiprobes:
    // merge: no input".
    return usageerror(c.namedinerrors ? std::string(c.name) + ": " + message : message);
}

void say(const std::string &message)
{
    fprintf(stderr, "papiprobes: %s\n", message.c_str());
}

int fail(int status, const std::string &message)
{
    say(message);
    return status;
}

int fail(const error &e) { return fail(e.status, e.message); }
