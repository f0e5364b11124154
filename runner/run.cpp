#include "run.h"

#include "cli.h"

int runcommand(int, char **)
{
    usageerror("run is not built yet");
    return EXIT_USAGE;
}
