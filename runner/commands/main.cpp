// papiprobes: runs the probes repeatedly and judges their figures (run),
// and compares the results of a cluster's nodes (merge).
#include "commands/calibrate.h"
#include "commands/cli.h"
#include "commands/merge.h"
#include "commands/check.h"
#include "commands/runoptions.h"
#include "commands/run.h"
#include "catalogue/programs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Cron and some service managers start programs with standard input,
// output or error closed. Left so, the next file opened would take that
// descriptor, and a child would get it as its own 0, 1 or 2: /dev/null
// holds the place instead.
static void holdstandardfds()
{
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: fd, as those below it are open.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// papiprobes' own options, before any subcommand.
static const std::vector<optiondoc> TOPOPTIONS = {
    {"help", 'h', true, nullptr, "show this help and exit"},
    {"version", 'V', false, nullptr, "show the version and exit"},
    {"programs", 0, false, nullptr, "list the programs, one a line, in the order they run, and exit"},
};

int main(int argc, char **argv)
{
    holdstandardfds();
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const char *cmd = argv[1];
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
        usage(stdout);
        fputs("\nOptions of papiprobes run:\n", stdout);
        optionlines(stdout, runoptiondocs());
        fputs("\nOptions of papiprobes check:\n", stdout);
        optionlines(stdout, checkoptiondocs());
        fputs("\nOptions of papiprobes calibrate:\n", stdout);
        optionlines(stdout, calibrateoptiondocs());
        fputs("\nOptions of papiprobes merge:\n", stdout);
        optionlines(stdout, mergeoptiondocs());
        fputs("\nOptions of papiprobes alone:\n", stdout);
        optionlines(stdout, TOPOPTIONS);
        for (const char *command : {"run", "check", "calibrate", "merge"}) {
            printf("\nExit status of papiprobes %s:\n", command);
            statuslines(stdout, command);
        }
        fputs("\nEvery option, figure, format, message and exit status: man papiprobes\n", stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("papiprobes %s\n", PROBES_VERSION);
        return 0;
    }
    // The names scripts (the health check) take as the programs there are.
    if (strcmp(cmd, "--programs") == 0) {
        for (const programdef &p : programtable())
            printf("%s\n", p.name.c_str());
        return 0;
    }
    // Each subcommand sees its own name as argv[0], as getopt expects.
    if (strcmp(cmd, "run") == 0)
        return runcommand(argc - 1, argv + 1);
    if (strcmp(cmd, "merge") == 0)
        return mergecommand(argc - 1, argv + 1);
    if (strcmp(cmd, "check") == 0)
        return checkcommand(argc - 1, argv + 1);
    if (strcmp(cmd, "calibrate") == 0)
        return calibratecommand(argc - 1, argv + 1);
    usageerror(std::string("unknown command '") + cmd + "'");
    return EXIT_USAGE;
}
