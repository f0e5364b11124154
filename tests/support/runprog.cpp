/*
 * Starts a program in a forked child with a controlled environment, waits for it to end and turns
 * what it left behind into a runresult. The run functions differ only in what they pass to
 * runchild, which sends each stream to a file in a fresh temporary folder and reads the files back
 * once the child is gone. The remaining helpers search the returned log lines, probe the machine,
 * bound resources or wait for leftover processes.
 */
#include "runprog.h"

#include <papi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// A file that is missing or cannot be opened reads as "", the same as an empty one.
static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Files rather than pipes take the output, so the child can write any amount while the parent just
// waits, with nothing to drain.
static runresult runchild(const std::string &prog, const std::vector<std::string> &env,
                          const std::vector<std::string> &args, outmode mode, bool stub)
{
    char dirtemplate[] = "/tmp/probetest.XXXXXX";
    std::string dir = mkdtemp(dirtemplate);
    std::string outpath = dir + "/out", errpath = dir + "/err", logpath = dir + "/log";

    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        close(err);
        if (mode == OUT_CLOSED) {
            close(1);
        } else {
            // Writes to /dev/full fail with ENOSPC. The out file is then never created, so
            // runresult.out stays empty.
            const char *path = mode == OUT_DEVFULL ? "/dev/full" : outpath.c_str();
            int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(out);
        }
        // Only the settings a test gives reach the child.
        std::vector<std::string> stale;
        // Names are gathered first because unsetenv shifts the entries of environ, which would
        // upset this walk.
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "PAPISTUB_", 9) == 0 || strncmp(*e, "LD_PRELOAD=", 11) == 0)
                stale.push_back(std::string(*e, strchr(*e, '=') - *e));
        for (const std::string &name : stale)
            unsetenv(name.c_str());
        if (stub) {
            setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
            setenv("PAPISTUB_LOG", logpath.c_str(), 1);
        }
        // Applied last, so a test's own setting replaces one made above. putenv keeps the pointer
        // itself, hence the copy, which is never freed.
        for (const std::string &kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the stdio flush, which would write out
        // buffered text inherited from the parent a second time.
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    runresult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp(outpath);
    r.err = slurp(errpath);
    std::istringstream log(slurp(logpath));
    for (std::string line; std::getline(log, line);)
        r.log.push_back(line);
    unlink(outpath.c_str());
    unlink(errpath.c_str());
    unlink(logpath.c_str());
    // rmdir removes only an empty folder, so the files must go first.
    rmdir(dir.c_str());
    return r;
}

runresult runstub(const std::string &prog, const std::vector<std::string> &env,
                  const std::vector<std::string> &args, outmode mode)
{
    return runchild(prog, env, args, mode, true);
}

runresult runreal(const std::string &prog, const std::vector<std::string> &env,
                  const std::vector<std::string> &args)
{
    return runchild(prog, env, args, OUT_CAPTURE, false);
}

runresult runlinebuffered(const std::string &prog, const std::vector<std::string> &env,
                          outmode mode)
{
    // execv does not search PATH, hence the full path. stdbuf then starts prog, which inherits the
    // environment and the redirected streams.
    return runchild("/usr/bin/stdbuf", env, {"-oL", prog}, mode, true);
}

const std::vector<std::string> BRINGUP = {
    "PAPI_num_components -> 5",
    "PAPI_get_component_info 0 -> perf_event",
    "PAPI_disable_component 1 -> 0",
    "PAPI_disable_component 2 -> 0",
    "PAPI_disable_component 3 -> 0",
    "PAPI_disable_component 4 -> 0",
    "PAPI_library_init " + std::to_string(PAPI_VER_CURRENT) + " -> " + std::to_string(PAPI_VER_CURRENT),
    "PAPI_num_cmp_hwctrs 0 -> 4",
};

std::vector<std::string> firstlines(const std::vector<std::string> &log, size_t n)
{
    return std::vector<std::string>(log.begin(), log.begin() + std::min(n, log.size()));
}

bool haspmu()
{
    DIR *d = opendir("/sys/bus/event_source/devices");
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, "cpu", 3) == 0)
            found = true;
    closedir(d);
    return found;
}

std::optional<outcome> realoutcome(const std::string &program, std::string &report)
{
    runresult r = runreal(PAPIOFFER, {}, {program});
    report = r.out;
    // Any text on standard error counts as failure, even with exit status 0.
    if (r.status != 0 || !r.err.empty()) {
        report += "papioffer " + program + ": exit status " + std::to_string(r.status) + ", " + r.err;
        return std::nullopt;
    }
    return expectedoutcome(r.out, program);
}

std::string germanlocale(const std::string &dir)
{
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0 ? dir : "";
}

int findline(const std::vector<std::string> &log, const std::string &prefix)
{
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].compare(0, prefix.size(), prefix) == 0)
            return (int)i;
    return -1;
}

int findlast(const std::vector<std::string> &log, const std::string &prefix)
{
    // The test runs before the decrement, so i goes from size - 1 down to 0 and an empty log skips
    // the loop without the unsigned index wrapping.
    for (size_t i = log.size(); i-- > 0;)
        if (log[i].compare(0, prefix.size(), prefix) == 0)
            return (int)i;
    return -1;
}

int countlines(const std::vector<std::string> &log, const std::string &prefix)
{
    int n = 0;
    for (const std::string &line : log)
        if (line.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

long randdraws(const std::vector<std::string> &log, int from, int to)
{
    long n = 0;
    // A to past the end is clipped, but from must not be negative: rule out a -1 from findline
    // first. With "rand 3", "x", "rand 4", the range 0 to 2 gives 3.
    for (int i = from; i < to && i < (int)log.size(); i++)
        if (log[i].compare(0, 5, "rand ") == 0)
            n += atol(log[i].c_str() + 5);
    return n;
}

std::vector<std::string> entries(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    // readdir returns names in no set order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

resourcelimit::resourcelimit(int which, long value) : resource(which)
{
    rlimit r;
    getrlimit(resource, &r);
    saved = (long)r.rlim_cur;
    savedhandler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    r.rlim_cur = (rlim_t)value;
    setrlimit(resource, &r);
}

resourcelimit::~resourcelimit()
{
    rlimit r;
    getrlimit(resource, &r);
    r.rlim_cur = (rlim_t)saved;
    setrlimit(resource, &r);
    signal(SIGXFSZ, savedhandler);
}

int stillrunning(const std::string &mark)
{
    int n = 0;
    // Killed processes may take a while to go on a busy machine.
    for (int tries = 0; tries < 600; tries++) {
        n = 0;
        DIR *proc = opendir("/proc");
        while (dirent *e = proc ? readdir(proc) : nullptr) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            // A zombie's environment reads empty.
            std::string env = slurp(std::string("/proc/") + e->d_name + "/environ");
            // Each entry in environ ends with a NUL, so including it keeps "A=1" from matching
            // "A=12".
            if (env.find(mark + '\0') != std::string::npos)
                n++;
        }
        if (proc)
            closedir(proc);
        if (n == 0)
            break;
        usleep(50000);
    }
    return n;
}
