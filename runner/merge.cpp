/*
 * Refuses the merge command with a usage message and EXIT_USAGE, ignoring its arguments.
 */
#include "merge.h"

#include "cli.h"

int mergecommand(int, char **)
{
    usageerror("merge is not built yet");
    return EXIT_USAGE;
}
