// papiprobes: runs the probes repeatedly and judges their figures (run),
// and compares the results of a cluster's nodes (merge).
#include "cli.h"
#include "merge/merge.h"
#include "run.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const char *cmd = argv[1];
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("papiprobes %s\n", PROBES_VERSION);
        return 0;
    }
    // Each subcommand sees its own name as argv[0], as getopt expects.
    if (strcmp(cmd, "run") == 0)
        return runcommand(argc - 1, argv + 1);
    if (strcmp(cmd, "merge") == 0)
        return mergecommand(argc - 1, argv + 1);
    usageerror(std::string("unknown command '") + cmd + "'");
    return EXIT_USAGE;
}
