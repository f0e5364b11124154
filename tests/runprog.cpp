/*
 * Forks a program with its standard output and error sent to files in a new temporary directory,
 * waits for it to end, reads the files into a runresult and deletes them. Stubbed and real runs
 * share that path and differ only in the preload and log settings given to the child. The
 * remaining functions examine the results: one judges the error text, the others search the log by
 * line prefix, and the indexes they return can bound the range whose draws are summed.
 */
#include "runprog.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

static std::string slurp(const std::string &path)
{
    // A file that cannot be opened gives an empty string, so out is empty when the mode never
    // creates outpath.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
            // Descriptor 1 stays free, so a file the program opens later may receive it.
            close(1);
        } else {
            const char *path = mode == OUT_DEVFULL ? "/dev/full" : outpath.c_str();
            int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(out);
        }
        // Only the settings a test gives reach the child.
        std::vector<std::string> stale;
        // Names are gathered first because unsetenv shifts environ, and removing during the walk
        // could skip entries.
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "PAPISTUB_", 9) == 0 || strncmp(*e, "LD_PRELOAD=", 11) == 0)
                stale.push_back(std::string(*e, strchr(*e, '=') - *e));
        for (const std::string &name : stale)
            unsetenv(name.c_str());
        if (stub) {
            setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
            setenv("PAPISTUB_LOG", logpath.c_str(), 1);
        }
        // putenv keeps the pointer it is given, hence the copy. Coming after the stub's own
        // settings, an entry of env with the same name wins.
        for (const std::string &kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails. _exit keeps the child from flushing stdio buffers copied
        // from the parent.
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
    // The files must go first, as rmdir removes only an empty directory.
    unlink(outpath.c_str());
    unlink(errpath.c_str());
    unlink(logpath.c_str());
    rmdir(dir.c_str());
    return r;
}

runresult runstub(const std::string &prog, const std::vector<std::string> &env,
                  const std::vector<std::string> &args, outmode mode)
{
    return runchild(prog, env, args, mode, true);
}

runresult runreal(const std::string &prog)
{
    return runchild(prog, {}, {}, OUT_CAPTURE, false);
}

bool knownfailure(const std::string &err, const std::vector<std::string> &fixed)
{
    for (const std::string &m : fixed)
        if (err == m)
            return true;
    // regex_match must cover all of err, so a second line or an empty reason is refused.
    return std::regex_match(err, std::regex("PAPI failed to (start|read) counters: [^\n]+\n"));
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
    // Testing before decrementing lets the unsigned index stop at 0: three lines are visited as 2,
    // 1, 0.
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
    // A to beyond the log is cut to its size, but from must not be negative. With "rand 3",
    // "PAPI_start 7 -> 0", "rand 5", the range 0 to 2 gives 3.
    for (int i = from; i < to && i < (int)log.size(); i++)
        if (log[i].compare(0, 5, "rand ") == 0)
            n += atol(log[i].c_str() + 5);
    return n;
}
