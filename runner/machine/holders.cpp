#include "machine/holders.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ctime>
#include <unistd.h>

static const char PERFEVENT[] = "anon_inode:[perf_event]";
// A hint is one line a person reads; a node with many holders has them
// listed by ps or lsof better.
static const size_t MAXNAMED = 5;

// The first line of the file at fd-relative path, at most most bytes.
static std::string firstline(int dirfd, const char *path, size_t most)
{
    int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[256];
    ssize_t n = read(fd, buf, std::min(most, sizeof buf));
    close(fd);
    if (n <= 0)
        return "";
    std::string s(buf, (size_t)n);
    return s.substr(0, s.find('\n'));
}

// Whether the process whose /proc folder is piddir has a perf event open.
static bool holdsperfevent(int piddir)
{
    int fds = openat(piddir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0)
        return false;
    DIR *d = fdopendir(fds);
    if (!d) {
        close(fds);
        return false;
    }
    bool found = false;
    char target[sizeof PERFEVENT + 1];
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ssize_t n = readlinkat(fds, e->d_name, target, sizeof target);
        if (n == (ssize_t)sizeof PERFEVENT - 1 && std::equal(target, target + n, PERFEVENT)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The command name as the kernel keeps it (at most 15 bytes), with
// anything but printable ASCII as '?': it goes into documents and drain
// reasons, and any user names their own processes.
static std::string commandname(int piddir)
{
    std::string c = firstline(piddir, "comm", 64);
    for (char &ch : c)
        if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7e)
            ch = '?';
    return c.empty() ? "?" : c;
}

counterholders readholders(const std::string &proc)
{
    counterholders h;
    int procfd = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procfd < 0)
        return h;
    h.nmiwatchdog = firstline(procfd, "sys/kernel/nmi_watchdog", 16) == "1";
    int dupfd = dup(procfd);
    DIR *d = dupfd < 0 ? nullptr : fdopendir(dupfd);
    if (!d) {
        if (dupfd >= 0)
            close(dupfd);
        close(procfd);
        return h;
    }
    int self = (int)getpid();
    auto seconds = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    double until = seconds() + HOLDERSCAN_SECONDS;
    while (dirent *e = readdir(d)) {
        if (seconds() > until) {
            h.cut = true;
            break;
        }
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || *end || pid == self || pid > 1L << 30)
            continue;
        int piddir = openat(procfd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (piddir < 0)
            continue;
        if (holdsperfevent(piddir))
            h.processes.push_back({(int)pid, commandname(piddir)});
        close(piddir);
    }
    closedir(d);
    close(procfd);
    std::sort(h.processes.begin(), h.processes.end(),
              [](const perfholder &a, const perfholder &b) { return a.pid < b.pid; });
    return h;
}

std::string holderstext(const counterholders &h)
{
    std::string t;
    if (h.nmiwatchdog)
        t = "the NMI watchdog (kernel.nmi_watchdog = 1)";
    size_t named = std::min(h.processes.size(), MAXNAMED);
    for (size_t i = 0; i < named; i++)
        t += (t.empty() ? "PID " : ", PID ") + std::to_string(h.processes[i].pid) + " (" + h.processes[i].command + ")";
    if (h.processes.size() > named)
        t += " and " + std::to_string(h.processes.size() - named) + " more processes with a perf event open";
    if (h.cut)
        t += std::string(t.empty() ? "" : "; ") + "the scan of the processes stopped after " +
             std::to_string((int)HOLDERSCAN_SECONDS) + " s, so there may be more";
    return t;
}
