// papiprobes: runs the subcommand named, from the command table.
#include "commands/cli.h"
#include "core/status.h"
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

int main(int argc, char **argv)
{
    holdstandardfds();
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const char *cmd = argv[1];
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
        toplevelhelp(stdout);
        return EXIT_OK;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("papiprobes %s\n", PROBES_VERSION);
        return EXIT_OK;
    }
    // The names scripts (the health check) take as the programs there are.
    if (strcmp(cmd, "--programs") == 0) {
        for (const programdef &p : programtable())
            printf("%s\n", p.name.c_str());
        return EXIT_OK;
    }
    // Each subcommand sees its own name as argv[0], as getopt expects.
    if (const commanddef *c = findcommand(cmd))
        return c->function(argc - 1, argv + 1);
    return usageerror(std::string("unknown command '") + cmd + "'");
}
