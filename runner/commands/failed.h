// What the commands print of what failed: an error once, at the edge, and
// each document left out.
#ifndef COMMANDS_FAILED_H
#define COMMANDS_FAILED_H

#include "core/error.h"
#include "documents/parse.h"

#include <cstdio>
#include <string>
#include <vector>

// Writes "papiprobes: MESSAGE" to standard error; returns e's exit status.
inline int failed(const error &e)
{
    fprintf(stderr, "papiprobes: %s\n", e.message.c_str());
    return e.status;
}

// Names each bad document of docs on standard error, as command's, with
// noun ("baseline") before it: the rest are taken without it.
inline void leftout(const std::vector<nodedoc> &docs, const std::string &command, const std::string &noun)
{
    std::string what = noun.empty() ? "" : noun + " ";
    for (const nodedoc &doc : docs)
        if (!doc.error.empty())
            fprintf(stderr, "papiprobes: %s: %s%s: %s (left out)\n", command.c_str(), what.c_str(), doc.file.c_str(),
                    doc.error.c_str());
}

#endif
