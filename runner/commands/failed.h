// Where an error is printed: once, at the edge, by the command it ends.
#ifndef COMMANDS_FAILED_H
#define COMMANDS_FAILED_H

#include "core/error.h"

#include <cstdio>

// Writes "papiprobes: MESSAGE" to standard error; returns e's exit status.
inline int failed(const error &e)
{
    fprintf(stderr, "papiprobes: %s\n", e.message.c_str());
    return e.status;
}

#endif
