#include "measure/child.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static bool executable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findonpath(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        // An empty entry is the current folder, as for the shell.
        std::string dir = end > pos ? dirs.substr(pos, end - pos) : ".";
        if (executable(dir + "/" + name))
            return dir + "/" + name;
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> exefolder()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::nullopt;
    std::string path(self, (size_t)n);
    return path.substr(0, path.rfind('/'));
}

std::optional<std::string> findprogram(const std::string &name)
{
    std::optional<std::string> dir = exefolder();
    if (dir && executable(*dir + "/" + name))
        return *dir + "/" + name;
    return findonpath(name);
}

std::string signalname(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Our environment with spec's settings added or put in place of ours.
static std::vector<std::string> childenv(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const std::string &x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        if (!replaced)
            env.push_back(kv);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Reads what fd has now into text, up to CAPTURE_LIMIT, counting the rest
// in dropped; at most budget bytes. False at the end of fd.
static bool drain(int fd, std::string &text, size_t &dropped, size_t budget = SIZE_MAX)
{
    char buf[65536];
    while (budget > 0) {
        ssize_t n = read(fd, buf, sizeof buf < budget ? sizeof buf : budget);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        size_t keep = std::min((size_t)n, CAPTURE_LIMIT - text.size());
        text.append(buf, keep);
        dropped += (size_t)n - keep;
        budget -= (size_t)n;
    }
    return true;
}

static double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A signal that would end papiprobes ends the child's group first, so no
// probe is left running behind it.
static volatile sig_atomic_t stopsignal;
static void onstop(int sig) { stopsignal = sig; }
static const int STOPSIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// One child being run: what it was given, and its ends of the pipes.
namespace {
struct running {
    std::string path;
    std::vector<std::string> env;
    std::vector<char *> argvp, envp;
    cpu_set_t set;
    pid_t pid = -1;
    int pidfd = -1;
    int out = -1, err = -1, report = -1;  // read ends; -1 once closed or ended
    bool done = false;
};
} // namespace

static void closefd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Everything the child needs is made before the fork: between fork and
// exec it only makes system calls. False with r.spawnerror set when it
// cannot start.
static bool prepare(const childspec &spec, running &c, childresult &r)
{
    if (spec.argv.empty()) {
        r.spawnerror = error{"nothing to run"};
        return false;
    }
    c.path = spec.argv[0];
    if (c.path.find('/') == std::string::npos) {
        std::optional<std::string> found = findonpath(c.path);
        if (!found) {
            r.spawnerror = error{c.path + " not found on PATH"};
            return false;
        }
        c.path = *found;
    }
    c.env = childenv(spec.env);
    for (const std::string &a : spec.argv)
        c.argvp.push_back(const_cast<char *>(a.c_str()));
    c.argvp.push_back(nullptr);
    for (const std::string &e : c.env)
        c.envp.push_back(const_cast<char *>(e.c_str()));
    c.envp.push_back(nullptr);
    CPU_ZERO(&c.set);
    if (spec.cpu)
        CPU_SET(*spec.cpu, &c.set);
    return true;
}

// Forks the child c; the signal handlers it is to have are saved, the mask
// before. Sets r.spawnerror when it cannot start.
static void start(const childspec &spec, running &c, childresult &r, const struct sigaction *saved,
                  const sigset_t &before)
{
    // Pipes, read while the child runs: the runner wakes only when the
    // child writes, which the programs do after their counting.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2] = {-1, -1};  // the child's errno when it cannot start
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || in < 0 ||
        pipe2(report, O_CLOEXEC) != 0 || fcntl(out[0], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(err[0], F_SETFL, O_NONBLOCK) != 0) {
        r.spawnerror = error{std::string("cannot prepare a child: ") + strerror(errno)};
        for (int fd : {out[0], out[1], err[0], err[1], in, report[0], report[1]})
            if (fd >= 0)
                close(fd);
        return;
    }
    c.pid = fork();
    if (c.pid == 0) {
        // Its own group, so a time-out ends whatever it started too.
        setpgid(0, 0);
        for (int i = 0; i < 3; i++)
            sigaction(STOPSIGNALS[i], &saved[i], nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if ((!spec.cpu || sched_setaffinity(0, sizeof c.set, &c.set) == 0) && dup2(in, 0) == 0 &&
            dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2)
            execve(c.path.c_str(), c.argvp.data(), c.envp.data());
        int e = errno;
        ssize_t w = write(report[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(report[1]);
    close(in);
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    c.report = report[0];
    if (c.pid < 0) {
        r.spawnerror = error{std::string("cannot start a child: ") + strerror(errno)};
        return;
    }
    setpgid(c.pid, c.pid);
    c.pidfd = (int)syscall(SYS_pidfd_open, c.pid, 0);
    if (c.pidfd < 0) {
        // No way to wait with a limit: end it rather than wait unbounded.
        kill(-c.pid, SIGKILL);
        r.spawnerror = error{std::string("cannot watch a child: ") + strerror(errno)};
    }
}

// Reaps the child c, which has ended or been killed, and takes what it
// left in its pipes. What it left running in its group is killed first,
// while the unreaped child still holds the group's number: a probe's
// leftovers would count on the next runs' CPUs and outlive papiprobes.
static void finish(running &c, childresult &r)
{
    int wstatus = 0;
    if (c.pid > 0) {
        kill(-c.pid, SIGKILL);
        while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR)
            ;
    }
    int e = 0;
    if (c.pid > 0) {
        if (!r.spawnerror && read(c.report, &e, sizeof e) == (ssize_t)sizeof e)
            r.spawnerror = error{"cannot run " + c.path + ": " + strerror(e)};
        else if (WIFEXITED(wstatus))
            r.exitstatus = WEXITSTATUS(wstatus);
        else if (WIFSIGNALED(wstatus))
            r.signal = WTERMSIG(wstatus);
        // What the child wrote before it ended is in the pipes now, at
        // most their size; what it left outside its group may write on,
        // and is not waited for.
        const size_t PIPEBYTES = 1 << 20;
        if (c.out >= 0)
            drain(c.out, r.out, r.outdropped, PIPEBYTES);
        if (c.err >= 0)
            drain(c.err, r.err, r.errdropped, PIPEBYTES);
    }
    for (int *fd : {&c.pidfd, &c.report, &c.out, &c.err})
        closefd(*fd);
    c.done = true;
}

// Ends the child c at once, with whatever it left in its group.
static void endchild(running &c, childresult &r)
{
    kill(-c.pid, SIGKILL);
    finish(c, r);
}

namespace {
// The stop signals' handlers and the signal mask from before runchildren
// took them.
struct stopsaved {
    struct sigaction handlers[3];
    sigset_t mask;
};
} // namespace

// Blocks the stop signals but while waiting, and has onstop catch them.
static void catchstops(stopsaved &saved)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : STOPSIGNALS)
        sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &saved.mask);
    struct sigaction act = {};
    act.sa_handler = onstop;
    sigemptyset(&act.sa_mask);
    for (int i = 0; i < 3; i++) {
        sigaction(STOPSIGNALS[i], nullptr, &saved.handlers[i]);
        // An ignored signal (nohup) stays ignored, for the child too.
        if (saved.handlers[i].sa_handler != SIG_IGN)
            sigaction(STOPSIGNALS[i], &act, nullptr);
    }
    stopsignal = 0;
}

// Lets in, while onstop still catches it, a stop signal that came after
// the waiting: restored first, the handler would leave it to end
// papiprobes without onstop.
static void restorestops(const stopsaved &saved)
{
    sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
    for (int i = 0; i < 3; i++)
        sigaction(STOPSIGNALS[i], &saved.handlers[i], nullptr);
}

// Waits the longest delay of specs, or until a stop signal.
static void waitdelay(const std::vector<childspec> &specs, const sigset_t &before)
{
    double pause = 0;
    for (const childspec &s : specs)
        pause = s.delay > pause ? s.delay : pause;
    for (double until = now() + pause, left; !stopsignal && (left = until - now()) > 0;) {
        timespec ts = {(time_t)left, (long)((left - (time_t)left) * 1e9)};
        ppoll(nullptr, 0, &ts, &before);
    }
}

// Sleeps until one of the children started at started writes or ends, or
// the first of their limits, and takes what it gave; until every one has
// ended, or a stop signal.
static void watch(const std::vector<childspec> &specs, std::vector<running> &kids, std::vector<childresult> &results,
                  double started, const sigset_t &before)
{
    // One child's tick stands for all: only a single simulated run has one.
    std::function<void(double)> tick;
    for (const childspec &s : specs)
        if (s.tick && !tick)
            tick = s.tick;
    double lasttick = 0;
    std::vector<pollfd> p;
    std::vector<size_t> owner;
    for (;;) {
        double elapsed = now() - started;
        double wait = -1;
        p.clear();
        owner.clear();
        for (size_t i = 0; i < kids.size(); i++) {
            running &c = kids[i];
            if (c.done)
                continue;
            if (elapsed >= specs[i].timeout) {
                results[i].timedout = true;
                endchild(c, results[i]);
                continue;
            }
            double left = specs[i].timeout - elapsed;
            wait = wait < 0 || left < wait ? left : wait;
            for (int fd : {c.pidfd, c.out, c.err}) {
                p.push_back({fd, POLLIN, 0});
                owner.push_back(i);
            }
        }
        if (p.empty() || stopsignal)
            break;
        if (tick && wait > 1)
            wait = 1;
        timespec ts = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
        // The stop signals are let in only while waiting here.
        int n = ppoll(p.data(), p.size(), &ts, &before);
        if (n < 0 && errno != EINTR) {
            error why{std::string("cannot watch a child: ") + strerror(errno)};
            for (size_t i = 0; i < kids.size(); i++)
                if (!kids[i].done) {
                    results[i].spawnerror = why;
                    endchild(kids[i], results[i]);
                }
            break;
        }
        for (size_t k = 0; n > 0 && k < p.size(); k += 3) {
            size_t i = owner[k];
            running &c = kids[i];
            if (p[k + 1].revents && !drain(c.out, results[i].out, results[i].outdropped))
                closefd(c.out);
            if (p[k + 2].revents && !drain(c.err, results[i].err, results[i].errdropped))
                closefd(c.err);
            if (p[k].revents)
                finish(c, results[i]);
        }
        if (tick && now() - started - lasttick >= 1) {
            lasttick = now() - started;
            tick(lasttick);
        }
    }
}

std::vector<childresult> runchildren(const std::vector<childspec> &specs)
{
    std::vector<childresult> results(specs.size());
    std::vector<running> kids(specs.size());
    for (size_t i = 0; i < specs.size(); i++)
        kids[i].done = !prepare(specs[i], kids[i], results[i]);

    stopsaved saved;
    catchstops(saved);
    waitdelay(specs, saved.mask);
    // Stopped while waiting: none is started.
    for (size_t i = 0; stopsignal && i < kids.size(); i++)
        if (!kids[i].done)
            finish(kids[i], results[i]);

    double started = now();
    for (size_t i = 0; i < kids.size(); i++) {
        if (kids[i].done)
            continue;
        start(specs[i], kids[i], results[i], saved.handlers, saved.mask);
        if (results[i].spawnerror)
            finish(kids[i], results[i]);
    }
    watch(specs, kids, results, started, saved.mask);
    if (stopsignal)
        for (size_t i = 0; i < kids.size(); i++)
            if (!kids[i].done)
                endchild(kids[i], results[i]);
    restorestops(saved);
    if (stopsignal) {
        for (const childspec &s : specs)
            if (s.onstop)
                s.onstop();
        // End as the signal would have ended us.
        signal(stopsignal, SIG_DFL);
        raise(stopsignal);
    }
    return results;
}

childresult runchild(const childspec &spec)
{
    return runchildren({spec})[0];
}
