// The cost of finding what holds the counters (readholders: the NMI
// watchdog and a scan of every /proc/PID/fd), which papiprobes run pays
// once per run that finds the counters taken, and papiprobes check once
// per program. It starts PROCS processes of its own with FDS files open
// each, HOLDERS of them with a software perf event open as well, so the
// scan meets a node's worth of processes, then times SCANS scans.
//
//   holdersbench PROCS FDS HOLDERS SCANS
#include "machine/holders.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A child: FDS files open (a perf event too where holds), then it waits
// to be killed; it tells the parent it is ready through ready.
static void child(int fds, bool holds, int ready)
{
    for (int i = 0; i < fds; i++)
        if (open("/dev/null", O_RDONLY) < 0)
            _exit(1);
    if (holds) {
        perf_event_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        if (syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0) < 0)
            _exit(1);
    }
    char c = 1;
    if (write(ready, &c, 1) != 1)
        _exit(1);
    pause();
    _exit(0);
}

static size_t processes()
{
    size_t n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    if (d)
        closedir(d);
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: holdersbench PROCS FDS HOLDERS SCANS\n");
        return 2;
    }
    int procs = atoi(argv[1]), fds = atoi(argv[2]), holders = atoi(argv[3]), scans = atoi(argv[4]);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return 1;
    std::vector<pid_t> kids;
    for (int i = 0; i < procs; i++) {
        pid_t p = fork();
        if (p == 0) {
            close(pipefd[0]);
            child(fds, i < holders, pipefd[1]);
        }
        if (p < 0)
            break;
        kids.push_back(p);
    }
    close(pipefd[1]);
    size_t ready = 0;
    char c;
    while (ready < kids.size() && read(pipefd[0], &c, 1) == 1)
        ready++;
    std::vector<double> ms;
    size_t found = 0, cut = 0;
    for (int i = 0; i < scans; i++) {
        auto t0 = std::chrono::steady_clock::now();
        counterholders h = readholders();
        auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        found = h.processes.size();
        cut += h.cut;
    }
    size_t seen = processes();
    for (pid_t p : kids)
        kill(p, SIGKILL);
    for (pid_t p : kids)
        waitpid(p, nullptr, 0);
    if (ready < kids.size() || (int)kids.size() < procs) {
        fprintf(stderr, "holdersbench: only %zu of %d processes started\n", ready, procs);
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    printf("processes %zu (%d of them the bench's, %d files open each), perf event holders found %zu "
           "(%d the bench's): scan median %.2f ms, min %.2f ms, max %.2f ms over %d scans, %zu cut at the "
           "limit of %g s\n",
           seen, procs, fds, found, holders, ms[ms.size() / 2], ms.front(), ms.back(), scans, cut,
           HOLDERSCAN_SECONDS);
    return 0;
}
