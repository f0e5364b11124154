// papiprobes run's options parsed from words, as main hands them over
// after the subcommand; shared by the unit tests of the options.
#ifndef RUNARGS_H
#define RUNARGS_H

#include "commands/runoptions.h"

#include <string>
#include <vector>

inline bool parse(std::vector<std::string> args, const std::vector<int> &allowed, runoptions &o, std::string &error)
{
    args.insert(args.begin(), "run");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parserunoptions((int)args.size(), argv.data(), allowed, o, error);
}

#endif
