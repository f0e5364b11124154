/*
 * Builds the fixed description of the subcommands and finds one by name. The table and the
 * top-level options are local statics, built on the first call and kept until the program ends, so
 * the references and pointers handed out stay valid. Each entry holds its option list as a
 * function to call, so looking a command up builds no options. parserunoptions dereferences the
 * result for "run" without a check, so that name must stay in the table.
 */
#include "commands/table.h"

#include "commands/calibrate.h"
#include "commands/check.h"
#include "commands/merge.h"
#include "commands/run.h"
#include "commands/runoptions.h"
#include "core/status.h"

const char TOPLINES[] = "papiprobes --help | --version | --programs\n";

const std::vector<commanddef> &commandtable()
{
    // Values go into commanddef by position: name, function, synopsis, options, statuses,
    // namedinerrors, formats. A member added in the middle of the struct shifts the ones after it
    // here. An empty last list belongs to a command whose synopsis has no -f.
    static const std::vector<commanddef> table = {
        {"run", runcommand,
         "papiprobes run [-n RUNS] [-c CPU|LIST|none|each] [-f table|csv|json|html|prom] [-o FILE] [-t SECONDS]\n"
         "               [--references FILE|none] [--drain-reason FILE] [PROGRAM...]\n"
         "papiprobes run --simulate [--cache L1=SIZE,WAYS,LINE] [--cache LL=SIZE,WAYS,LINE] [option...] [PROGRAM...]\n",
         runoptiondocs,
         {{EXIT_OK, "every run completed, no judged figure outside its range"},
          {EXIT_FAILED, "a program failed (on any unit), the output could not be written, or no valgrind or topology"},
          {EXIT_USAGE, "usage error, or an output or references file that cannot be opened or read"},
          {EXIT_OUTSIDE, "every run completed, but a judged figure is outside its range or a unit is at fault"}},
         false,
         {format::table, format::csv, format::json, format::html, format::prom}},
        {"check", checkcommand, "papiprobes check [PROGRAM...]\n", checkoptiondocs,
         {{EXIT_OK, "every program can count"}, {EXIT_FAILED, "a program cannot count"}, {EXIT_USAGE, "usage error"}},
         true,
         {}},
        {"calibrate", calibratecommand,
         "papiprobes calibrate [-o FILE] [--group-by cpu_model|none] [--files-from FILE] DOCUMENT...\n",
         calibrateoptiondocs,
         {{EXIT_OK, "the references were written"},
          {EXIT_FAILED, "no group had enough healthy hosts, or the output could not be written"},
          {EXIT_USAGE, "usage error, an output file that cannot be opened, or documents that cannot be read"}},
         true,
         {}},
        {"merge", mergecommand,
         "papiprobes merge [-f table|csv|json|html] [-o FILE] [--group-by cpu_model|none] [--files-from LIST]\n"
         "                 [--baseline PATH]... [--baseline-from FILE] [FILE|FOLDER...]\n",
         mergeoptiondocs,
         {{EXIT_OK, "nothing flagged"},
          {EXIT_FAILED, "the output could not be written"},
          {EXIT_USAGE, "usage error, no document could be read, or an output file that cannot be opened"},
          {EXIT_OUTSIDE, "an outlier, a host outside the model, a failure or bad document, a unit at fault, or a "
                         "change against the baseline"}},
         true,
         {format::table, format::csv, format::json, format::html}},
    };
    return table;
}

const commanddef *findcommand(const std::string &name)
{
    // The loop goes by reference because the address of the entry is returned: a copy would be
    // gone on return. The match is exact, case included, so "Run" or an empty name gives nullptr.
    for (const commanddef &c : commandtable())
        if (name == c.name)
            return &c;
    return nullptr;
}

const std::vector<optiondoc> &topoptiondocs()
{
    // "programs" has 0 where the other options have a letter.
    static const std::vector<optiondoc> docs = {
        helpoption(),
        {"version", 'V', false, nullptr, "show the version and exit"},
        {"programs", 0, false, nullptr, "list the programs, one a line, in the order they run, and exit"},
    };
    return docs;
}
