// The one option parser every subcommand uses, and the options several of
// them share (-f, -o, --group-by, --files-from, -h), defined once.
#ifndef COMMANDS_OPTIONS_H
#define COMMANDS_OPTIONS_H

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct commanddef;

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

// The lines of docs, "  -n, --runs=RUNS  text", to out.
void optionlines(FILE *out, const std::vector<optiondoc> &docs);

enum class format { table, csv, json, html, prom };

// "table", "csv", "json", "html" or "prom", as -f takes it in run and merge
// alike (merge refuses prom).
std::optional<format> parseformat(const std::string &name);

// The shared options, each with the line its command's help gives it.
optiondoc formatoption(const char *help);  // -f, --format=FORMAT
optiondoc outputoption(const char *help);  // -o, --output=FILE
optiondoc groupbyoption(const char *help);  // --group-by=cpu_model|none
optiondoc filesfromoption();                // --files-from=LIST
optiondoc helpoption();                     // -h, --help

// What the shared options set.
struct sharedoptions {
    format output = format::table;   // -f
    std::string file;                // -o; empty: standard output
    bool bymodel = true;             // --group-by cpu_model (the default) or none
    std::vector<std::string> lists;  // --files-from, in the order given
};

// How far parseoptions got.
enum class parsed { ok, help, bad };

// What a subcommand does with an option of its own: false, with error set,
// refuses its value as a usage error.
using optiontaker = std::function<bool(int val, const std::string &arg, std::string &error)>;

// Parses argv (argv[0] is the subcommand's name) by the options of c: the
// shared ones into shared, each other to take (null where c has none of
// its own), in the order getopt_long finds them; the operands left into
// operands. Stops at -h (help) or at the first usage error (bad, error
// set, without the command's name).
parsed parseoptions(int argc, char **argv, const commanddef &c, sharedoptions &shared, const optiontaker &take,
                    std::vector<std::string> &operands, std::string &error);

// Whether name is a program of the catalogue; error says which there are
// when it is not.
bool knownprogram(const std::string &name, std::string &error);

// Every program of the catalogue, in its order: what run and check do
// when none is named.
std::vector<std::string> everyprogram();

#endif
