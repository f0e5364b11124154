// papiprobes run, run as users run it, with the PAPI stand-in preloaded
// into the runner and so into every program it starts.
#include "runprog.h"
#include "catalogue/programs.h"

#include <gtest/gtest.h>
#include <papi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <cmath>
#include <fstream>
#include <pty.h>
#include <regex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

// A folder of its own for each test, for the run counter and the logs.
class Run : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char t[] = "/tmp/runnertest.XXXXXX";
        dir = mkdtemp(t);
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    // papiprobes with args, the stand-in counting runs in dir.
    runresult papiprobes(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        env.push_back("PAPISTUB_RUNFILE=" + dir + "/runs");
        return runstub(PAPIPROBES, env, args);
    }

    // The same with -f json, and its document.
    json document(std::vector<std::string> args, const std::vector<std::string> &env, runresult &r)
    {
        args.insert(args.begin(), {"run", "-f", "json"});
        r = papiprobes(args, env);
        EXPECT_EQ(r.err, "") << "no progress, no complaint, off a terminal";
        return json::parse(r.out);
    }
};

static std::vector<std::string> lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

static struct stat statof(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

static std::string slurpfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// papiprobes copied to bin/ in dir, with a shell script beside it as the
// program name, which it then runs instead of the real one.
static std::string fakerunner(const std::string &dir, const std::string &name, const std::string &script)
{
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    EXPECT_EQ(system(("cp '" PAPIPROBES "' '" + bin + "/papiprobes'").c_str()), 0);
    std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << script << "\n";
    chmod((bin + "/" + name).c_str(), 0755);
    return bin + "/papiprobes";
}

static const std::string SPINREPORT =
    "printf 'Total CPU cycles = 1000000\\nElapsed virtual seconds = 0.0005\\nL3 total cache misses = 10\\n'";

// spinprobe-small: 10^6 iterations; with these the model finds all expected.
static const std::vector<std::string> SPINOK = {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=1000000,10"};
static const std::vector<std::string> SWEEPOK = {"PAPISTUB_CLOCK=1000000,1500000", "PAPISTUB_COUNTS=20971520,4"};

TEST_F(Run, StatisticsOverRunsThatDiffer)
{
    runresult r;
    json doc = document({"-n", "5", "spinprobe-small"},
                        {"PAPISTUB_PERRUN_COUNTS=1000000,4|1200000,0|900000,1|1100000,3|1000000,2",
                         "PAPISTUB_CLOCK=0,500"},
                        r);
    EXPECT_EQ(r.status, 0);
    const json &p = doc["programs"][0];
    EXPECT_EQ(p["runs_requested"], 5);
    EXPECT_EQ(p["runs_completed"], 5);
    EXPECT_TRUE(p["failure"].is_null());
    const json &cycles = p["figures"]["cycles"];
    EXPECT_EQ(cycles["values"], json({1000000, 1200000, 900000, 1100000, 1000000}));
    EXPECT_EQ(cycles["min"], 900000);
    EXPECT_EQ(cycles["median"], 1000000);
    EXPECT_EQ(cycles["max"], 1200000);
    EXPECT_EQ(cycles["mean"], 1040000);
    // Deviations -40000, 160000, -140000, 60000, -40000: squares 5.2e10 over 4.
    EXPECT_NEAR(cycles["cv"].get<double>(), std::sqrt(1.3e10) / 1040000, 1e-12);
    const json &l3 = p["figures"]["l3_tcm"];
    EXPECT_EQ(l3["values"], json({4, 0, 1, 3, 2}));
    EXPECT_EQ(l3["median"], 2);
    EXPECT_NEAR(l3["cv"].get<double>(), std::sqrt(2.5) / 2, 1e-12);
    // Equal seconds in every run: no spread.
    EXPECT_EQ(p["figures"]["seconds"]["cv"], 0);
    const json &cpi = p["derived"]["cycles_per_iteration"];
    EXPECT_EQ(cpi["values"], json({1.0, 1.2, 0.9, 1.1, 1.0}));
    EXPECT_EQ(cpi["median"], 1.0);
    EXPECT_EQ(cpi["verdict"], "expected");
}

TEST_F(Run, EachVerdictAndTheExitStatusItGives)
{
    runresult r;
    json doc = document({"-n", "1", "spinprobe-small", "colsweep"},
                        {"PAPISTUB_PERRUN_CLOCK=0,500|1000000,1500000",
                         "PAPISTUB_PERRUN_COUNTS=1000000,10|20971520,4"},
                        r);
    EXPECT_EQ(r.status, 0);
    const json &spin = doc["programs"][0]["derived"], &sweep = doc["programs"][1]["derived"];
    EXPECT_EQ(spin["cycles_per_iteration"]["verdict"], "expected");
    EXPECT_EQ(spin["cycles_per_iteration"]["low"], 0.45);
    EXPECT_EQ(spin["cycles_per_iteration"]["high"], 3.0);
    EXPECT_NEAR(spin["ghz"]["median"].get<double>(), 2.0, 1e-6);
    EXPECT_EQ(spin["ghz"]["verdict"], "expected");
    EXPECT_EQ(spin["l3_tcm_per_iteration"]["verdict"], "expected");
    EXPECT_EQ(spin["l3_tcm_per_iteration"]["low"], 0) << "a count's figure starts at 0";
    EXPECT_EQ(sweep["l1_dcm_per_element"]["median"], 1.0);
    EXPECT_EQ(sweep["l1_dcm_per_element"]["verdict"], "expected");
    EXPECT_EQ(sweep["l1_dcm_per_element"]["low"], 0.9);
    EXPECT_EQ(sweep["l1_dcm_per_element"]["high"], 2.5);
    EXPECT_EQ(sweep["ns_per_element"]["verdict"], "unjudged");
    EXPECT_TRUE(sweep["ns_per_element"]["low"].is_null());
    EXPECT_TRUE(sweep["ns_per_element"]["high"].is_null());
    EXPECT_NEAR(sweep["ns_per_element"]["median"].get<double>(), 0.5 / 20971520 * 1e9, 1e-5);

    // 5 cycles an iteration is no empty loop.
    doc = document({"-n", "1", "spinprobe-small"}, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10"}, r);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(doc["programs"][0]["derived"]["cycles_per_iteration"]["verdict"], "outside");

    // A clock that did not advance: no frequency, so none judged, nothing made up.
    doc = document({"-n", "2", "spinprobe-small"}, {"PAPISTUB_CLOCK=0", "PAPISTUB_COUNTS=1000000,10"}, r);
    EXPECT_EQ(r.status, 0);
    const json &ghz = doc["programs"][0]["derived"]["ghz"];
    EXPECT_EQ(ghz["values"], json({nullptr, nullptr}));
    EXPECT_TRUE(ghz["median"].is_null());
    EXPECT_EQ(ghz["verdict"], "unjudged");
    EXPECT_EQ(doc["programs"][0]["figures"]["seconds"]["values"], json({0, 0}));
}

struct failcase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int run;
    json exitstatus, signal;
    std::string message;  // the start of it
    bool hint;
    int started;  // programs started
    // Where Linux exposes a PMU; a failure to count is "no_pmu" elsewhere.
    const char *reason;
};

TEST_F(Run, EachFailureKind)
{
    const failcase cases[] = {
        {"start failure", {"-n", "5"}, {"PAPISTUB_START=-7"}, 1, 1, nullptr,
         "PAPI failed to start counters: Event does not exist", true, 1, "start_failed"},
        {"read failure on run 3", {"-n", "5"}, {"PAPISTUB_PERRUN_READ=0|0|-3"}, 3, 1, nullptr,
         "PAPI failed to read counters: A System/C library call failed", true, 3, "read_failed"},
        {"no cycle event", {"-n", "5"}, {"PAPISTUB_QUERY=-7"}, 1, 1, nullptr, "No instruction counter? How lame.",
         true, 1, "no_event"},
        {"crash", {"-n", "5"}, {"PAPISTUB_PERRUN_SIGNAL=0|11"}, 2, nullptr, "SIGSEGV", "killed by SIGSEGV", false, 2,
         "crashed"},
        {"hang past -t", {"-n", "5", "-t", "0.5"}, {"PAPISTUB_HANG=1"}, 1, nullptr, "SIGKILL",
         "timed out after 0.5 s", false, 1, "timeout"},
        {"stray line", {"-n", "5"}, {"PAPISTUB_STRAY=hello"}, 1, 0, nullptr,
         "unexpected report line 4: hello", false, 1, "bad_report"},
    };
    for (const failcase &c : cases) {
        unlink((dir + "/runs").c_str());
        std::vector<std::string> args = c.args;
        args.push_back("spinprobe-small");
        std::vector<std::string> env = c.env;
        env.insert(env.end(), SPINOK.begin(), SPINOK.end());
        runresult r;
        auto start = std::chrono::steady_clock::now();
        json doc = document(args, env, r);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const json &p = doc["programs"][0];
        EXPECT_EQ(countlines(r.log, "PAPI_library_init") + (c.exitstatus.is_null() ? 1 : 0), c.started)
            << c.name << ": no run after the first failed one";
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(p["runs_completed"], c.run - 1) << c.name;
        EXPECT_EQ(p["figures"]["cycles"]["values"].size(), (size_t)c.run - 1) << c.name;
        const json &f = p["failure"];
        EXPECT_EQ(f["run"], c.run) << c.name;
        EXPECT_EQ(f["exit_status"], c.exitstatus) << c.name;
        EXPECT_EQ(f["signal"], c.signal) << c.name;
        EXPECT_EQ(f["message"].get<std::string>().substr(0, c.message.size()), c.message) << c.name << ": " << f;
        EXPECT_EQ(f["hint"].is_string(), c.hint) << c.name << ": " << f;
        EXPECT_EQ(f["reason"], c.hint && !haspmu() ? "no_pmu" : c.reason) << c.name << ": " << f;
        if (c.args.size() > 2) {
            // Well short of the default limit (120 s), at any speed.
            EXPECT_LT(seconds, 60) << c.name << ": the limit ends the run";
        }
    }
}

// RUNS times the units is past what an int holds; each unit fails its first
// run, so the runs end at once, and what was asked is said as it was.
TEST_F(Run, RunsTimesUnitsPastAnInt)
{
    std::vector<int> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 3; cpu++)
        if (CPU_ISSET(cpu, &set))
            allowed.push_back(cpu);
    if (allowed.size() < 3)
        GTEST_SKIP() << "three CPUs this test may run on are needed";
    std::string list;
    for (int cpu : allowed)
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    runresult r;
    json doc = document({"-n", "999999999", "-c", list, "spinprobe-small"}, {"PAPISTUB_START=-7"}, r);
    EXPECT_EQ(r.status, 1);
    const json &p = doc["programs"][0];
    EXPECT_EQ(p["runs_requested"], 2999999997LL) << p["runs_requested"];
    EXPECT_EQ(p["runs_completed"], 0);
    ASSERT_EQ(p["units"].size(), 3u);
    for (const json &u : p["units"])
        EXPECT_EQ(u["runs_requested"], 999999999) << u;
}

// Processes still alive that were started with this test's settings.
static int leftbehind(const std::string &dir)
{
    return stillrunning("PAPISTUB_RUNFILE=" + dir + "/runs");
}

TEST_F(Run, TimeOutEndsTheWholeProcessGroup)
{
    runresult r;
    json doc = document({"-n", "1", "-t", "0.3", "spinprobe-small"}, {"PAPISTUB_HANG=2"}, r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(doc["programs"][0]["failure"]["message"], "timed out after 0.3 s");
    EXPECT_EQ(leftbehind(dir), 0);
}

// Starts papiprobes on a program that hangs, sends it sig once the
// program runs, and gives its wait status. The limit is far above what a
// start takes on a busy machine, so the signal always comes first. A
// signal the runner was started with ignored must not end it: a second
// later it still runs, and SIGTERM, not ignored, ends it.
static int stopped(const std::string &dir, int sig, bool ignored, const std::string &out = "-")
{
    std::string log = dir + "/affinity";
    unlink(log.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (ignored)
            signal(sig, SIG_IGN);
        setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
        setenv("PAPISTUB_RUNFILE", (dir + "/runs").c_str(), 1);
        setenv("PAPISTUB_AFFINITY", log.c_str(), 1);
        setenv("PAPISTUB_HANG", "2", 1);
        execl(PAPIPROBES, PAPIPROBES, "run", "-n", "1", "-t", "600", "-o", out.c_str(), "spinprobe-small",
              (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 6000 && lines(log).empty(); i++)
        usleep(10000);
    EXPECT_FALSE(lines(log).empty()) << "the program never ran";
    kill(pid, sig);
    int status;
    if (ignored) {
        sleep(1);
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << strsignal(sig) << " ignored ended the run: " << status;
        kill(pid, SIGTERM);
    }
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(Run, StoppedRunnerLeavesNoProgramRunning)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        int status = stopped(dir, sig, false);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": ends as the signal ends it";
        EXPECT_EQ(leftbehind(dir), 0) << strsignal(sig);
    }
    // Nor the temporary file of -o.
    std::string folder = dir + "/o";
    mkdir(folder.c_str(), 0755);
    int status = stopped(dir, SIGTERM, false, folder + "/out.json");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
    // Under nohup the run goes on.
    status = stopped(dir, SIGHUP, true);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(leftbehind(dir), 0);
}

TEST_F(Run, AfterAFailureTheNextProgramGoesOn)
{
    std::vector<std::string> env = {"PAPISTUB_PERRUN_START=-7|0"};
    env.insert(env.end(), SWEEPOK.begin(), SWEEPOK.end());
    runresult r;
    json doc = document({"-n", "2", "spinprobe-small", "colsweep"}, env, r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(doc["programs"][0]["runs_completed"], 0);
    EXPECT_EQ(doc["programs"][0]["failure"]["run"], 1);
    EXPECT_EQ(doc["programs"][1]["runs_completed"], 2);
    EXPECT_TRUE(doc["programs"][1]["failure"].is_null());
}

TEST_F(Run, ProgramNotFound)
{
    // A runner with no programs beside it and none on PATH.
    std::string lone = dir + "/papiprobes";
    ASSERT_EQ(system(("cp '" PAPIPROBES "' '" + lone + "'").c_str()), 0);
    mkdir((dir + "/empty").c_str(), 0755);
    runresult r = runstub(lone, {"PATH=" + dir + "/empty"}, {"run", "-f", "json", "-n", "3", "colsweep"});
    EXPECT_EQ(r.status, 1);
    json f = json::parse(r.out)["programs"][0]["failure"];
    EXPECT_EQ(f["run"], 1);
    EXPECT_TRUE(f["exit_status"].is_null());
    EXPECT_TRUE(f["signal"].is_null());
    EXPECT_EQ(f["message"], "colsweep not found beside papiprobes nor on PATH");
    EXPECT_EQ(f["reason"], "not_found");
    EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
}

// Started with standard input, output or error closed (as cron and some
// service managers start programs), the runner still gives each program
// its own three, as the program sees them: /dev/null to read, a pipe each
// for what it writes. And what the runner opens takes none of the closed
// ones: the table written to a closed standard output goes nowhere.
TEST_F(Run, ClosedStandardDescriptorsAtStart)
{
    std::string fds = dir + "/fds";
    std::string runner = fakerunner(dir, "spinprobe-small",
                                    "seen=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
                                    "echo \"$seen\" >\"$FDS\"\n"
                                    "readlink /proc/$PPID/fd/2 >>\"$FDS\"\n" +
                                        SPINREPORT);
    const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int> &closed : cases) {
        std::string shown;
        for (int fd : closed)
            shown += " " + std::to_string(fd);
        std::string out = dir + "/out.json";
        unlink(out.c_str());
        unlink(fds.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FDS", fds.c_str(), 1);
            for (int fd : closed)
                close(fd);
            execl(runner.c_str(), runner.c_str(), "run", "-n", "2", "-f", "json", "-o", out.c_str(),
                  "spinprobe-small", (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "closed" << shown << ": " << status;
        json doc = json::parse(slurpfile(out), nullptr, false);
        EXPECT_EQ(doc["programs"][0]["runs_completed"], 2) << "closed" << shown << ": " << doc;
        std::vector<std::string> seen = lines(fds);
        ASSERT_EQ(seen.size(), 4u) << "closed" << shown;
        EXPECT_EQ(seen[0], "/dev/null") << "closed" << shown;
        EXPECT_EQ(seen[1].compare(0, 6, "pipe:["), 0) << "closed" << shown << ": " << seen[1];
        EXPECT_EQ(seen[2].compare(0, 6, "pipe:["), 0) << "closed" << shown << ": " << seen[2];
        EXPECT_NE(seen[1], seen[2]) << "closed" << shown;
        // The runner's own: a closed standard error held by /dev/null, not
        // by the output file opened next, which its messages would reach.
        if (std::find(closed.begin(), closed.end(), 2) != closed.end()) {
            EXPECT_EQ(seen[3], "/dev/null") << "closed" << shown;
        }
    }
    // And as a shell leaves them, with the table to a closed output.
    std::string cmd = "LD_PRELOAD='" PAPISTUB_LIB "' PAPISTUB_RUNFILE='" + dir +
                      "/runs' PAPISTUB_CLOCK=0,500 PAPISTUB_COUNTS=1000000,10 '" PAPIPROBES
                      "' run -n 1 spinprobe-small <&- >&-";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// What a program writes is kept up to 64 KiB a stream, the rest read and
// dropped, with a note; a quoted report line is cut to a few hundred
// bytes, never inside a UTF-8 character. A gigabyte costs the runner no
// more than a few megabytes: it runs with 256 MiB of address space, and a
// runner that kept it all would fail at once instead of filling the
// machine. A runner that stopped reading would leave the program blocked
// until the time limit.
TEST_F(Run, WhatAProgramWritesIsBounded)
{
    const std::string GIG = "head -c 1073741824 /dev/zero";
    struct boundcase {
        const char *name;
        std::string script;
        json exitstatus;
        std::string message;  // the whole of it
    } cases[] = {
        {"a gigabyte line on standard output", GIG, 0,
         "unexpected report line 1: " + std::string(200, '\0') +
             "... (65536 bytes) (standard output cut to its first 65536 bytes, 1073676288 more dropped)"},
        {"a quarter gigabyte on standard error", "head -c 268435456 /dev/zero >&2; exit 3", 3,
         std::string(65536, '\0') + "\n(standard error cut to its first 65536 bytes, 268369920 more dropped)"},
        {"a long line, cut before a character",
         "printf '%0199d\xc3\xa9%s\\n' 0 \"$(head -c 300 /dev/zero | tr '\\0' x)\"", 0,
         "unexpected report line 1: " + std::string(199, '0') + "... (501 bytes)"},
        {"a line just short enough", "printf '%0200d\\n' 0", 0,
         "unexpected report line 1: " + std::string(200, '0')},
    };
    for (boundcase &c : cases) {
        std::string runner = fakerunner(dir, "colsweep", c.script);
        runresult r;
        {
            std::optional<resourcelimit> limit;
            if (!ADDRESSSANITIZER)
                limit.emplace(RLIMIT_AS, 256L << 20);
            // A limit far above the seconds a gigabyte takes, even on a busy
            // machine: the verdict is about what is kept, not how fast.
            r = runstub(runner, {}, {"run", "-n", "1", "-t", "600", "-f", "json", "colsweep"});
        }
        EXPECT_EQ(r.status, 1) << c.name;
        json f = json::parse(r.out, nullptr, false)["programs"][0]["failure"];
        EXPECT_EQ(f["exit_status"], c.exitstatus) << c.name;
        EXPECT_EQ(f["message"], c.message) << c.name << ": " << f["message"].dump().substr(0, 600);
    }
    rusage u;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &u), 0);
    EXPECT_LT(u.ru_maxrss, 64 * 1024) << "kB, the largest of the runner and its programs";
}

TEST_F(Run, PinningSeenFromInsideTheChild)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::string all;
    int first = -1, last = -1;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) {
            all += (all.empty() ? "" : ",") + std::to_string(i);
            last = i;
            if (first < 0)
                first = i;
        }
    struct pincase {
        std::vector<std::string> args;
        std::string affinity;
        json pinned;
    } cases[] = {
        {{}, std::to_string(last), last},
        {{"-c", std::to_string(first)}, std::to_string(first), first},
        {{"-c", "none"}, all, nullptr},
    };
    for (const pincase &c : cases) {
        std::string log = dir + "/affinity";
        unlink(log.c_str());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "2", "spinprobe-small"});
        std::vector<std::string> env = SPINOK;
        env.push_back("PAPISTUB_AFFINITY=" + log);
        runresult r;
        json doc = document(args, env, r);
        EXPECT_EQ(doc["pinned_cpu"], c.pinned);
        EXPECT_EQ(lines(log), (std::vector<std::string>{"affinity " + c.affinity, "affinity " + c.affinity}));
    }
}

TEST_F(Run, EveryUsageError)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"walk"},
        {"run", "-x"},
        {"run", "--runs"},
        {"run", "--bogus"},
        {"run", "-n"},
        {"run", "-n", "0"},
        {"run", "-n", "-2"},
        {"run", "-n", "two"},
        {"run", "-n", "1.5"},
        {"run", "-n", "9999999999"},
        {"run", "-c", "4096"},
        {"run", "-c", "-1"},
        {"run", "-c", "first"},
        {"run", "-c", "9999999999"},
        {"run", "-f", "xml"},
        {"run", "-f", "Prom"},
        {"run", "-t", "0"},
        {"run", "-t", "-5"},
        {"run", "-t", "soon"},
        {"run", "-t", "inf"},
        {"run", "-o", ""},
        {"run", "colsweep", "nosuch"},
        {"run", "colsweep", "colsweep"},
        {"run", "spinprobe", "colsweep", "spinprobe"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += " '" + a + "'";
        runresult r = papiprobes(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("usage: papiprobes run"), std::string::npos) << shown << ": " << r.err;
        if (!args.empty()) {
            EXPECT_EQ(r.err.compare(0, 12, "papiprobes: "), 0) << shown << ": " << r.err;
        }
        EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0) << shown << ": nothing ran";
    }
}

TEST_F(Run, Help)
{
    for (const char *help : {"-h", "--help"}) {
        runresult r = papiprobes({"run", help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.compare(0, 22, "usage: papiprobes run "), 0) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
    }
}

// papiprobes --programs is the catalogue's list, in its order, one a line:
// the health check takes the programs there are from it.
TEST_F(Run, ProgramsAreTheCatalogues)
{
    std::string want;
    for (const programdef &p : programtable())
        want += p.name + "\n";
    runresult r = papiprobes({"--programs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
}

// Each command's help ends with its exit statuses, the ones it gives, in
// order; papiprobes --help has every command's.
TEST_F(Run, HelpListsTheExitStatuses)
{
    struct statuscase {
        std::vector<std::string> args;
        std::vector<std::string> heads;  // where the statuses follow
        std::vector<int> statuses;
    } cases[] = {
        {{"run", "--help"}, {"\nExit status:\n"}, {0, 1, 2, 4}},
        {{"merge", "--help"}, {"\nExit status:\n"}, {0, 1, 2, 4}},
        {{"check", "--help"}, {"\nExit status:\n"}, {0, 1, 2}},
        {{"calibrate", "--help"}, {"\nExit status:\n"}, {0, 1, 2}},
        {{"--help"},
         {"\nExit status of papiprobes run:\n", "\nExit status of papiprobes check:\n",
          "\nExit status of papiprobes calibrate:\n", "\nExit status of papiprobes merge:\n"},
         {}},
    };
    for (const statuscase &c : cases) {
        runresult r = papiprobes(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        for (const std::string &head : c.heads) {
            size_t at = r.out.find(head);
            ASSERT_NE(at, std::string::npos) << c.args[0] << ": " << head << "\n" << r.out;
            at += head.size();
            std::vector<int> listed;
            while (at < r.out.size() && r.out.compare(at, 2, "  ") == 0) {
                listed.push_back(r.out[at + 2] - '0');
                EXPECT_GT(r.out.find('\n', at) - at, 8u) << "a status with words";
                at = r.out.find('\n', at) + 1;
            }
            if (!c.statuses.empty())
                EXPECT_EQ(listed, c.statuses) << c.args[0];
            else
                EXPECT_GE(listed.size(), 3u) << head;
        }
    }
}

TEST_F(Run, JsonDocumentKeys)
{
    runresult r;
    document({"-n", "1", "-c", "none", "colsweep"}, SWEEPOK, r);
    // Keys in the order written.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto &[k, v] : doc.items())
        keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"bios_version", "caches", "cpu_model", "cpus", "exit_status",
                                              "governor", "host", "kernel", "max_mhz", "microcode", "papi_version",
                                              "pinned_cpu", "programs", "references", "simulated", "slurm", "time",
                                              "tool", "verdict", "version"}));
    EXPECT_EQ(doc["tool"], "papiprobes");
    EXPECT_EQ(doc["version"], PROBES_VERSION);
    EXPECT_EQ(doc["simulated"], false);
    EXPECT_TRUE(doc["caches"].is_null());
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(doc["host"], std::string(host).substr(0, std::string(host).find('.')));
    const nlohmann::ordered_json &p = doc["programs"][0];
    EXPECT_EQ(p["program"], "colsweep");
    std::vector<std::string> figures, derived;
    for (auto &[k, v] : p["figures"].items()) {
        figures.push_back(k);
        for (const char *s : {"values", "min", "median", "max", "mean", "cv"})
            EXPECT_TRUE(v.contains(s)) << k << " " << s;
    }
    for (auto &[k, v] : p["derived"].items()) {
        derived.push_back(k);
        for (const char *s : {"values", "median", "low", "high", "verdict", "reference", "missed"})
            EXPECT_TRUE(v.contains(s)) << k << " " << s;
    }
    EXPECT_EQ(figures, (std::vector<std::string>{"flops", "l3_dcm", "mflops", "l1_dcm"}));
    EXPECT_EQ(derived, (std::vector<std::string>{"l1_dcm_per_element", "l3_dcm_per_element", "ns_per_element"}));
    EXPECT_EQ(p["figures"]["mflops"]["values"][0], 83.886078);
}

// The value of field NAME of /proc/cpuinfo's entry for cpu, or null.
static json cpuinfofield(const std::string &name, int cpu)
{
    std::ifstream in("/proc/cpuinfo");
    int processor = -1;
    json first = nullptr;
    for (std::string l; std::getline(in, l);) {
        size_t colon = l.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = l.substr(0, l.find_first_of(" \t:"));
        std::string value = l.substr(std::min(l.size(), colon + 2));
        if (key == "processor")
            processor = std::stoi(value);
        else if (key == name && processor == cpu)
            return value;
        else if (key == name && first.is_null())
            first = value;
    }
    return first;
}

static json sysfsfield(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    return in && std::getline(in, line) ? json(line) : json(nullptr);
}

// papi.h's PAPI version, "7.0.0.0".
static std::string headerversion()
{
    return std::to_string(PAPI_VERSION_MAJOR(PAPI_VERSION)) + "." + std::to_string(PAPI_VERSION_MINOR(PAPI_VERSION)) +
           "." + std::to_string(PAPI_VERSION_REVISION(PAPI_VERSION)) + "." +
           std::to_string(PAPI_VERSION_INCREMENT(PAPI_VERSION));
}

// When, on which kernel and PAPI, with which microcode and governor, and
// in which Slurm job the runs were made; every format that a person reads
// heads with the first three.
TEST_F(Run, ProvenanceOfTheRuns)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    runresult r;
    time_t before = time(nullptr);
    json doc = document({"-n", "2", "spinprobe-small"},
                        {"PAPISTUB_VERSION=0x07000001", "SLURM_JOB_ID=4242", "SLURM_JOB_PARTITION=batch",
                         SPINOK[0], SPINOK[1]},
                        r);
    time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string stamp = doc["time"];
    ASSERT_TRUE(std::regex_match(stamp, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"))) << stamp;
    struct tm tm = {};
    strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_GE(timegm(&tm), before);
    EXPECT_LE(timegm(&tm), after);
    EXPECT_EQ(doc["kernel"], u.release);
    EXPECT_EQ(doc["papi_version"], "7.0.0.1");
    int cpu = doc["pinned_cpu"];
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    json microcode = sysfsfield(base + "/microcode/version");
    EXPECT_EQ(doc["microcode"], microcode.is_null() ? cpuinfofield("microcode", cpu) : microcode);
    EXPECT_EQ(doc["governor"], sysfsfield(base + "/cpufreq/scaling_governor"));
    EXPECT_EQ(doc["slurm"], json({{"job_id", "4242"}, {"partition", "batch"}}));

    // Outside a job, and with what no job gives (a line break, no partition).
    for (const std::vector<std::string> &env : {std::vector<std::string>{"SLURM_JOB_ID=", "SLURM_JOB_PARTITION=x"},
                                                {"SLURM_JOB_ID=1\n2", "SLURM_JOB_PARTITION=x"}}) {
        doc = document({"-n", "1", "spinprobe-small"}, {env[0], env[1], SPINOK[0], SPINOK[1]}, r);
        EXPECT_TRUE(doc["slurm"].is_null()) << env[0];
    }
    doc = document({"-n", "1", "spinprobe-small"},
                   {"SLURM_JOB_ID=77", "SLURM_JOB_PARTITION=", SPINOK[0], SPINOK[1]}, r);
    EXPECT_EQ(doc["slurm"], json({{"job_id", "77"}, {"partition", nullptr}}));
    // The PAPI of the stand-in by default: papi.h's version, as the library gives it.
    EXPECT_EQ(doc["papi_version"], headerversion());

    std::string heading = std::string(", kernel ") + u.release + ", PAPI 7.0.0.1";
    for (const char *f : {"table", "html"}) {
        r = papiprobes({"run", "-f", f, "-n", "1", "spinprobe-small"},
                       {"PAPISTUB_VERSION=0x07000001", SPINOK[0], SPINOK[1]});
        std::string first = r.out.substr(0, r.out.find('\n'));
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z" + heading)))
            << f << ": " << r.out.substr(0, 2000);
        if (std::string(f) == "table") {
            EXPECT_NE(first.find(heading), std::string::npos) << "on the heading line: " << first;
        }
    }
}

// Where sysfs gives no microcode (a virtual machine's), /proc/cpuinfo does,
// per processor: the revision is that of the CPU the runs were pinned to.
// A fixture of two processors of different revisions stands for
// /proc/cpuinfo in a mount namespace of the test's own.
TEST_F(Run, MicrocodeOfThePinnedCpu)
{
    if (system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace for this test here";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            allowed.push_back(c);
    if (allowed.size() < 2 || allowed.back() == 0)
        GTEST_SKIP() << "one CPU to run on here";
    int pinned = allowed.back(), other = allowed.front();
    std::ofstream(dir + "/cpuinfo") << "processor\t: 0\nmodel name\t: Test CPU\nmicrocode\t: 0xa0\n\n"
                                    << "processor\t: " << pinned << "\nmodel name\t: Test CPU\nmicrocode\t: 0xb1\n\n";
    struct {
        int cpu;
        std::string microcode;
    } cases[] = {
        {pinned, "0xb1"},
        // 0's own, or, for a CPU the file has no entry for, the first one.
        {other, "0xa0"},
    };
    for (const auto &c : cases) {
        std::string sysfs = "/sys/devices/system/cpu/cpu" + std::to_string(c.cpu) + "/microcode/version";
        std::string script = "mount --make-rprivate / && mount --bind '" + dir + "/cpuinfo' /proc/cpuinfo && " +
                             "{ [ ! -e " + sysfs + " ] || mount --bind /dev/null " + sysfs + "; } && exec " +
                             PAPIPROBES + " run -f json -n 1 -c " + std::to_string(c.cpu) + " spinprobe-small";
        std::vector<std::string> env = SPINOK;
        env.push_back("PAPISTUB_RUNFILE=" + dir + "/runs");
        runresult r = runstub("/usr/bin/unshare", env, {"-m", "sh", "-c", script});
        ASSERT_EQ(r.status, 0) << c.cpu << ": " << r.err;
        json doc = json::parse(r.out);
        EXPECT_EQ(doc["pinned_cpu"], c.cpu);
        EXPECT_EQ(doc["microcode"], c.microcode) << "pinned to CPU " << c.cpu;
    }
}

// With nothing preloaded, the version comes from the libpapi the programs
// load, which is the one papi.h came with; the programs may fail here.
TEST_F(Run, PapiVersionFromTheRealLibrary)
{
    runresult r = runreal(PAPIPROBES, {}, {"run", "-f", "json", "-n", "1", "-t", "60", "spinprobe-small"});
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["papi_version"], headerversion());
}

TEST_F(Run, Table)
{
    std::vector<std::string> env = {"PAPISTUB_PERRUN_START=0|0|-7"};
    env.insert(env.end(), SPINOK.begin(), SPINOK.end());
    runresult r = papiprobes({"run", "-n", "2", "spinprobe-small", "spinprobe"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string &t = r.out;
    EXPECT_NE(t.find("spinprobe-small: 2 of 2 runs\n"), std::string::npos) << t;
    EXPECT_NE(t.find("figure                            median               min               max     cv %\n"
                     "cycles                           1000000           1000000           1000000     0.00\n"),
              std::string::npos) << t;
    EXPECT_NE(t.find("cycles_per_iteration            1.000000  expected  0.45 to 3\n"), std::string::npos) << t;
    EXPECT_NE(t.find("spinprobe: 0 of 2 runs\nfailed on run 1, exit status 1:\n"
                     "  PAPI failed to start counters: Event does not exist\nhint: "),
              std::string::npos) << t;
}

// The table's last line is the run's verdict, with the exit status it gives.
TEST_F(Run, TableEndsWithItsVerdict)
{
    struct verdictcase {
        const char *name;
        std::vector<std::string> args, env;
        int status;
        std::string last;
    };
    // 5000000 cycles in 500 us: 5 cycles an iteration and 10 GHz, both outside.
    const std::vector<verdictcase> cases = {
        {"expected", {"spinprobe-small"}, SPINOK, 0, "verdict: all figures expected"},
        {"outside", {"spinprobe-small"}, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10"}, 4,
         "verdict: 2 figures outside: exit 4"},
        {"outside and failed", {"spinprobe-small", "spinprobe"},
         {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10", "PAPISTUB_PERRUN_START=0|-7"}, 1,
         "verdict: 2 figures outside, 1 program failed: exit 1"},
        {"failed", {"spinprobe-small", "colsweep"}, {"PAPISTUB_START=-7"}, 1, "verdict: 2 programs failed: exit 1"},
    };
    for (const verdictcase &c : cases) {
        std::vector<std::string> args = {"run", "-n", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        unlink((dir + "/runs").c_str());  // each case's runs numbered from 1
        runresult r = papiprobes(args, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
        ASSERT_FALSE(r.out.empty()) << c.name;
        size_t last = r.out.rfind('\n', r.out.size() - 2);
        EXPECT_EQ(r.out.substr(last + 1), c.last + "\n") << c.name << ": " << r.out;
    }
}

// A hint every program failed with is the machine's: once, after them all.
TEST_F(Run, AHintEveryProgramSharesIsGivenOnce)
{
    runresult r = papiprobes({"run", "-n", "1"}, {"PAPISTUB_START=-7"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string &t = r.out;
    size_t hint = t.find("hint");
    ASSERT_NE(hint, std::string::npos) << t;
    EXPECT_EQ(t.find("hint", hint + 1), std::string::npos) << "more than one hint: " << t;
    EXPECT_EQ(t.compare(hint, 25, "hint, for every program: "), 0) << t;
    EXPECT_GT(hint, t.find("spinprobe-small: 0 of 1 runs")) << "the hint comes after the last program: " << t;
    EXPECT_EQ(t.compare(hint - 2, 2, "\n\n"), 0) << "a paragraph of its own: " << t;
}

// papiprobes check: how far each program's steps get with the PAPI behind
// it, what the program would then say, the hint, and a verdict.
TEST_F(Run, CheckSaysHowFarEachProgramGets)
{
    struct checkcase {
        const char *name;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> want;  // each found in the output, in this order
        size_t hints;
    };
    const std::string startfails = "PAPI failed to start counters: Event does not exist";
    const std::vector<checkcase> cases = {
        {"offered", {}, 0,
         {"\ncolsweep: can count\n  PAPI comes up; perf_event offers 4 counters; PAPI_L1_DCM and PAPI_L3_DCM start; "
          "they read.\n",
          "\nspinprobe: can count\n", "\nspinprobe-small: can count\n", "\nverdict: every program can count\n"},
         0},
        {"no start", {"PAPISTUB_START=-7"}, 1,
         {"\ncolsweep: cannot count: " + startfails + "\n  PAPI comes up; perf_event offers 4 counters; starting "
          "PAPI_L1_DCM and PAPI_L3_DCM fails: Event does not exist.\n",
          "\nspinprobe-small: cannot count: " + startfails + "\n", "\nhint, for every program: ",
          "\nverdict: 3 of 3 programs cannot count: exit 1\n"},
         1},
        {"no cycle event", {"PAPISTUB_QUERY=-7"}, 1,
         {"\ncolsweep: can count\n", "\nspinprobe: cannot count: No instruction counter? How lame.\n",
          "it does not know PAPI_TOT_CYC (PAPI_query_event gives -7)", "\n  hint: ",
          "\nverdict: 2 of 3 programs cannot count: exit 1\n"},
         2},
        {"one counter", {"PAPISTUB_COUNTERS=1"}, 1,
         {"\ncolsweep: cannot count: No hardware counters here, or PAPI not supported.\n"
          "  PAPI comes up; perf_event offers 1 counter, fewer than the two counted at once.\n"},
         1},
    };
    for (const checkcase &c : cases) {
        runresult r = papiprobes({"check"}, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        size_t at = 0;
        for (const std::string &w : c.want) {
            size_t found = r.out.find(w, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no " << w << " after " << at << " in:\n" << r.out;
            at = found == std::string::npos ? at : found + w.size();
        }
        size_t hints = 0;
        for (size_t p = r.out.find("hint"); p != std::string::npos; p = r.out.find("hint", p + 1))
            hints++;
        EXPECT_EQ(hints, c.hints) << c.name << ": " << r.out;
    }
    runresult one = papiprobes({"check", "spinprobe-small"}, {});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out.find("colsweep"), std::string::npos) << one.out;
    runresult bad = papiprobes({"check", "nosuch"}, {});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown program 'nosuch'"), std::string::npos) << bad.err;
}

// The spread in percent: 10.96 % and 79.06 %, not 0.11 and 0.79.
TEST_F(Run, TableGivesTheCvInPercent)
{
    runresult r = papiprobes({"run", "-n", "5", "spinprobe-small"},
                             {"PAPISTUB_PERRUN_COUNTS=1000000,4|1200000,0|900000,1|1100000,3|1000000,2",
                              "PAPISTUB_CLOCK=0,500"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cycles                           1000000            900000           1200000    10.96\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("l3_tcm                                 2                 0                 4    79.06\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("l3_tcm_per_iteration           2.000e-06  expected  0 to 0.001\n"), std::string::npos)
        << r.out;
}

TEST_F(Run, ANegativeCountIsAFailedRun)
{
    runresult r;
    json doc = document({"-n", "3", "colsweep"}, {"PAPISTUB_CLOCK=1000000,1500000", "PAPISTUB_COUNTS=20971520,-5"}, r);
    EXPECT_EQ(r.status, 1);
    const json &p = doc["programs"][0];
    EXPECT_EQ(p["runs_completed"], 0);
    EXPECT_EQ(p["failure"]["run"], 1);
    EXPECT_EQ(p["failure"]["exit_status"], 0);
    EXPECT_EQ(p["failure"]["message"],
              "impossible figure on report line 2: L3 data cache misses = -5 (a count cannot be negative)");
}

// A program of the test's own beside a copy of the runner, which finds it
// there first.
TEST_F(Run, JsonKeepsAMessageThatIsNotUtf8)
{
    std::string runner = dir + "/papiprobes";
    ASSERT_EQ(system(("cp '" PAPIPROBES "' '" + runner + "'").c_str()), 0);
    std::ofstream(dir + "/spinprobe-small") << "#!/bin/sh\nprintf 'bad \\377 byte\\n' >&2\nexit 1\n";
    ASSERT_EQ(chmod((dir + "/spinprobe-small").c_str(), 0755), 0);
    runresult r = runstub(runner, {}, {"run", "-n", "1", "-f", "json", "spinprobe-small"});
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["programs"][0]["failure"]["message"], "bad \xef\xbf\xbd byte") << "U+FFFD in its place";
}

TEST_F(Run, TableGivesTheReasonForAFigureOutside)
{
    runresult r = papiprobes({"run", "-n", "1", "spinprobe-small"}, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("cycles_per_iteration            5.000000  outside   0.45 to 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  cycles_per_iteration is outside 0.45 to 3: add, compare, branch"), std::string::npos)
        << r.out;
}

// A program's message reaches a terminal through the table: its control
// characters are shown escaped, never sent. Here one tries to erase the
// lines above it and write a verdict of its own, to retitle the window,
// and to start a control sequence with the 8-bit CSI (U+009B, or the raw
// byte a terminal in 8-bit mode takes for it).
TEST_F(Run, TableShowsControlCharactersInAMessageEscaped)
{
    std::string runner =
        fakerunner(dir, "spinprobe-small",
                   "printf 'lost\\r\\033[5A\\033[Jall expected\\n\\033]0;title\\007 \\302\\233''2J \\233''2J\\t\\177\\n' >&2\n"
                   "exit 1");
    runresult r = runstub(runner, {}, {"run", "-n", "1", "spinprobe-small"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("failed on run 1, exit status 1:\n"
                         "  lost\\x0d\\x1b[5A\\x1b[Jall expected\n"
                         "  \\x1b]0;title\\x07 \\u009b2J \\x9b2J\t\\x7f\n"),
              std::string::npos)
        << r.out;
    for (size_t i = 0; i < r.out.size(); i++) {
        unsigned char c = (unsigned char)r.out[i];
        EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c == 0x9b) << "byte " << i << ": " << (int)c;
    }
}

// de_DE.UTF-8, compiled into a folder of its own, so the test needs no
// locale installed on the machine.
TEST_F(Run, CsvUnderAGermanLocale)
{
    std::string locpath = germanlocale(dir);
    ASSERT_NE(locpath, "") << "localedef could not build de_DE.UTF-8";
    std::vector<std::string> env = SWEEPOK;
    env.insert(env.end(), {"LOCPATH=" + locpath, "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8",
                           "PAPISTUB_PERRUN_STRAY=|a, \"b\""});
    runresult r = papiprobes({"run", "-n", "2", "-f", "csv", "colsweep"}, env);
    EXPECT_EQ(r.status, 1);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string h = std::string(host).substr(0, std::string(host).find('.'));
    // Every row carries the run's verdict: a filter on rows keeps it.
    EXPECT_EQ(r.out, "host,program,run,figure,value,verdict\r\n" +
                         h + ",colsweep,1,flops,41943040,failed\r\n" +
                         h + ",colsweep,1,l3_dcm,4,failed\r\n" +
                         h + ",colsweep,1,mflops,83.886078,failed\r\n" +
                         h + ",colsweep,1,l1_dcm,20971520,failed\r\n" +
                         h + ",colsweep,1,l1_dcm_per_element,1,failed\r\n" +
                         h + ",colsweep,1,l3_dcm_per_element,1.9073486328125e-07,failed\r\n" +
                         // 41.94304 / 83.886078 s over 20971520 elements, in ns
                         h + ",colsweep,1,ns_per_element,23.841858478590453,failed\r\n" +
                         h + ",colsweep,2,failure,\"unexpected report line 5: a, \"\"b\"\"\",failed\r\n");
}

// -f prom through -o: the file written before run's own exit status, the
// numbers in the C locale's form under a German one, the timestamp the
// run's end.
TEST_F(Run, PrometheusFileKeepsTheExitStatus)
{
    std::string locpath = germanlocale(dir);
    ASSERT_NE(locpath, "") << "localedef could not build de_DE.UTF-8";
    std::string path = dir + "/papiprobes.prom";
    double before = (double)time(nullptr);
    runresult r = papiprobes({"run", "-n", "1", "-f", "prom", "-o", path, "spinprobe-small"},
                             {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10", "LOCPATH=" + locpath,
                              "LC_ALL=de_DE.UTF-8"});
    double after = (double)time(nullptr) + 1;
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> l = lines(path);
    auto has = [&](const std::string &line) { return std::find(l.begin(), l.end(), line) != l.end(); };
    for (const char *line : {
             "papiprobes_virtual_seconds{program=\"spinprobe-small\"} 0.0005",
             "papiprobes_cycles_per_iteration{program=\"spinprobe-small\"} 5",
             "papiprobes_figure_outside{program=\"spinprobe-small\",figure=\"cycles_per_iteration\"} 1",
             "papiprobes_figure_outside{program=\"spinprobe-small\",figure=\"l3_tcm_per_iteration\"} 0",
             "papiprobes_cycles_per_iteration_range_low{program=\"spinprobe-small\"} 0.45",
             "papiprobes_clock_hertz{program=\"spinprobe-small\"} 10000000000",
             "papiprobes_failed{program=\"spinprobe-small\"} 0",
             "papiprobes_runs_completed{program=\"spinprobe-small\"} 1",
             "papiprobes_simulated 0",
             "# TYPE papiprobes_last_run_timestamp_seconds gauge",
         })
        EXPECT_TRUE(has(line)) << line << " not in:\n" << testing::PrintToString(l);
    ASSERT_FALSE(l.empty());
    const std::string stamp = "papiprobes_last_run_timestamp_seconds ";
    ASSERT_EQ(l.back().compare(0, stamp.size(), stamp), 0) << l.back();
    double t = std::stod(l.back().substr(stamp.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(l.back().find(','), std::string::npos) << l.back();

    // A failure: its reason is a label, its message none; the reason
    // tells a machine without a PMU from a processor without the event.
    r = papiprobes({"run", "-n", "2", "-f", "prom", "spinprobe-small"}, {"PAPISTUB_START=-7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("papiprobes_failed{program=\"spinprobe-small\"} 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("papiprobes_failure_reason{program=\"spinprobe-small\",reason=\"") +
                         (haspmu() ? "start_failed" : "no_pmu") + "\"} 1\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Event does not exist"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("papiprobes_runs_completed{program=\"spinprobe-small\"} 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("papiprobes_cycles{"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("papiprobes_cycles_per_iteration{"), std::string::npos) << r.out;
}

TEST_F(Run, OutputFile)
{
    std::string path = dir + "/out.json";
    runresult r = papiprobes({"run", "-n", "1", "-f", "json", "-o", path, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::ifstream in(path);
    json doc = json::parse(in);
    EXPECT_EQ(doc["programs"][0]["runs_completed"], 1);

    // Found before the first run, not after them all.
    std::string missing = dir + "/missing/out.json";
    r = papiprobes({"run", "-n", "1", "-o", missing, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: cannot write " + missing + ": No such file or directory\n");
    EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0) << "nothing ran";
}

// What is not a regular file is written in place, or refused, and never
// replaced: a device, a FIFO, a socket, a folder, each alone in a folder
// of its own, so anything left beside it shows.
TEST_F(Run, OutputOntoWhatIsNotARegularFile)
{
    std::string folder = dir + "/o";
    mkdir(folder.c_str(), 0755);
    std::string target = folder + "/target";
    // Copies of /dev/null and /dev/full, never the real ones.
    ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    runresult r = papiprobes({"run", "-n", "1", "-o", target, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(statof(target).st_mode));
    EXPECT_EQ(statof(target).st_rdev, makedev(1, 3));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"target"});
    unlink(target.c_str());

    ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    r = papiprobes({"run", "-n", "1", "-o", target, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "papiprobes: cannot write " + target + ": No space left on device\n");
    EXPECT_EQ(statof(target).st_rdev, makedev(1, 7));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"target"});
    unlink(target.c_str());

    // The reader is there first, and the output fits in the pipe.
    ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
    int reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = papiprobes({"run", "-n", "1", "-f", "json", "-o", target, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(reader);
    EXPECT_EQ(json::parse(got)["programs"][0]["runs_completed"], 1) << got;
    EXPECT_TRUE(S_ISFIFO(statof(target).st_mode));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"target"});
    unlink(target.c_str());

    // Neither a socket nor a folder can be written; found before any run.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, target.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(sock, (sockaddr *)&addr, sizeof addr), 0) << strerror(errno);
    r = papiprobes({"run", "-n", "1", "-o", target, "spinprobe-small"}, SPINOK);
    close(sock);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "papiprobes: cannot write " + target + ": No such device or address\n");
    EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
    EXPECT_TRUE(S_ISSOCK(statof(target).st_mode));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"target"});
    unlink(target.c_str());

    mkdir(target.c_str(), 0755);
    r = papiprobes({"run", "-n", "1", "-o", target, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "papiprobes: cannot write " + target + ": Is a directory\n");
    EXPECT_TRUE(S_ISDIR(statof(target).st_mode));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"target"});
}

// A link stays a link: the file it leads to is written, through a
// temporary file beside that file, not beside the link.
TEST_F(Run, OutputThroughASymbolicLink)
{
    std::string links = dir + "/links", files = dir + "/files";
    mkdir(links.c_str(), 0755);
    mkdir(files.c_str(), 0755);
    std::ofstream(files + "/out.json") << "old";
    struct linkcase {
        const char *name;
        std::string to;     // what the link holds
        std::string lands;  // the file written, in files
    } cases[] = {
        {"relative", "../files/out.json", "out.json"},
        {"absolute", files + "/out.json", "out.json"},
        {"to a link", "second", "out.json"},
        {"dangling", "../files/new.json", "new.json"},
    };
    ASSERT_EQ(symlink("../files/out.json", (links + "/second").c_str()), 0);
    for (const linkcase &c : cases) {
        std::string link = links + "/link";
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
        runresult r = papiprobes({"run", "-n", "1", "-f", "json", "-o", link, "spinprobe-small"}, SPINOK);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        char held[4096] = "";
        EXPECT_GT(readlink(link.c_str(), held, sizeof held - 1), 0) << c.name << ": the link stays";
        EXPECT_EQ(std::string(held), c.to) << c.name;
        EXPECT_EQ(json::parse(slurpfile(files + "/" + c.lands), nullptr, false)["programs"][0]["runs_completed"], 1)
            << c.name;
        EXPECT_TRUE(S_ISREG(statof(files + "/" + c.lands).st_mode)) << c.name;
        EXPECT_EQ(entries(links), (std::vector<std::string>{"link", "second"})) << c.name;
    }
    EXPECT_EQ(entries(files), (std::vector<std::string>{"new.json", "out.json"}));

    // Through a link to a device, the device is written in place.
    std::string null = files + "/null";
    ASSERT_EQ(mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    std::string link = links + "/tonull";
    ASSERT_EQ(symlink(null.c_str(), link.c_str()), 0);
    runresult r = papiprobes({"run", "-n", "1", "-o", link, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(statof(link).st_mode));
    EXPECT_EQ(statof(null).st_rdev, makedev(1, 3));
    EXPECT_EQ(entries(files), (std::vector<std::string>{"new.json", "null", "out.json"}));
}

// A regular file is replaced as a whole, by a rename: a hard link to it
// keeps the old file. The new one has the mode the umask gives, not
// mkstemp's 0600 nor the old file's.
TEST_F(Run, OutputReplacesARegularFileWithTheUmasksMode)
{
    std::string target = dir + "/out.json", old = dir + "/old";
    for (mode_t mask : {022, 027, 0}) {
        unlink(target.c_str());
        unlink(old.c_str());
        std::ofstream(target) << "old";
        chmod(target.c_str(), 0600);
        ASSERT_EQ(link(target.c_str(), old.c_str()), 0);
        mode_t saved = umask(mask);
        runresult r = papiprobes({"run", "-n", "1", "-f", "json", "-o", target, "spinprobe-small"}, SPINOK);
        umask(saved);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurpfile(old), "old") << "never written in place";
        EXPECT_EQ(json::parse(slurpfile(target), nullptr, false)["programs"][0]["runs_completed"], 1);
        EXPECT_EQ(statof(target).st_mode & 07777, 0666 & ~mask) << std::oct << mask;
        EXPECT_NE(statof(target).st_ino, statof(old).st_ino);
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"old", "out.json", "runs"}));
    }
}

// The temporary file is made before the first run, in the target's own
// folder, so the rename is atomic; here that folder is on another file
// system than /tmp (tmpfs), where a rename from /tmp would fail. A name
// too long for the suffix gets a temporary name cut to fit.
TEST_F(Run, OutputTemporaryFileIsMadeBesideTheTargetFirst)
{
    char t[] = "/dev/shm/runnertest.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    std::string folder = t;
    std::shared_ptr<void> cleanup(nullptr, [&](void *) { system(("rm -rf '" + folder + "'").c_str()); });
    std::string runner = fakerunner(dir, "spinprobe-small", "ls -a \"$FOLDER\" >\"$LISTING\"\n" + SPINREPORT);
    for (std::string name : {std::string("out.json"), std::string(250, 'n')}) {
        std::string target = folder + "/" + name, listing = dir + "/listing";
        runresult r = runstub(runner, {"FOLDER=" + folder, "LISTING=" + listing},
                              {"run", "-n", "1", "-f", "json", "-o", target, "spinprobe-small"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> seen = lines(listing);
        ASSERT_EQ(seen.size(), 3u) << "., .. and the temporary file, while the program ran";
        const std::string &tmp = seen[2];
        std::string stem = name.substr(0, std::min(name.size(), (size_t)255 - 7));
        EXPECT_EQ(tmp.size(), stem.size() + 7) << tmp;
        EXPECT_EQ(tmp.compare(0, stem.size() + 1, stem + "."), 0) << tmp;
        EXPECT_EQ(entries(folder), std::vector<std::string>{name});
        EXPECT_EQ(json::parse(slurpfile(target), nullptr, false)["programs"][0]["runs_completed"], 1);
        unlink(target.c_str());
    }
}

// A write that fails (here past a file size limit) leaves the old file as
// it was and no temporary file beside it.
TEST_F(Run, OutputFailedWriteLeavesNothingBehind)
{
    std::string folder = dir + "/o", target = folder + "/out.json";
    mkdir(folder.c_str(), 0755);
    std::ofstream(target) << "old";
    runresult r;
    {
        resourcelimit limit(RLIMIT_FSIZE, 300);
        r = papiprobes({"run", "-n", "1", "-f", "json", "-o", target, "spinprobe-small"}, SPINOK);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "papiprobes: cannot write " + target + ": File too large\n");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.json"});
    EXPECT_EQ(slurpfile(target), "old");
}

// What takes the target's place while the programs run (here a FIFO the
// program makes) is not a regular file, and is not replaced: the output
// is refused, the FIFO stays, and no temporary file is left.
TEST_F(Run, OutputTargetThatIsNoLongerARegularFileIsKept)
{
    std::string folder = dir + "/o", target = folder + "/out.json";
    mkdir(folder.c_str(), 0755);
    std::ofstream(target) << "old";
    std::string runner = fakerunner(dir, "spinprobe-small", "rm -f \"$TARGET\" && mkfifo \"$TARGET\"\n" + SPINREPORT);
    runresult r = runstub(runner, {"TARGET=" + target}, {"run", "-n", "1", "-f", "json", "-o", target, "spinprobe-small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "papiprobes: cannot write " + target + ": " + target + " is no longer a regular file\n");
    EXPECT_TRUE(S_ISFIFO(statof(target).st_mode));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.json"});
}

static void interrupted(int) {}

// A FIFO whose reader comes later (here a second after the runner
// starts) is waited for, as a shell's redirection waits, not refused.
TEST_F(Run, OutputToAFifoWaitsForItsReader)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
        setenv("PAPISTUB_CLOCK", "0,500", 1);
        setenv("PAPISTUB_COUNTS", "1000000,10", 1);
        execl(PAPIPROBES, PAPIPROBES, "run", "-n", "1", "-f", "json", "-o", fifo.c_str(), "spinprobe-small",
              (char *)nullptr);
        _exit(127);
    }
    sleep(1);
    int status = 0;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    ASSERT_EQ(ended, 0) << "ended before its reader came, status " << status;
    // Bounded: an open that finds no writer ends at the alarm.
    struct sigaction act = {}, saved;
    act.sa_handler = interrupted;
    sigaction(SIGALRM, &act, &saved);
    alarm(60);
    int reader = open(fifo.c_str(), O_RDONLY);
    std::string got;
    char buf[4096];
    for (ssize_t n; reader >= 0 && (n = read(reader, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    alarm(0);
    sigaction(SIGALRM, &saved, nullptr);
    if (reader >= 0)
        close(reader);
    else
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(json::parse(got, nullptr, false)["programs"][0]["runs_completed"], 1) << got;
}

// -o /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N write to that
// descriptor where it is: a log the shell opened with >> keeps what it
// held, and is neither replaced nor cut.
TEST_F(Run, OutputToOwnDescriptorWritesInPlace)
{
    std::string log = dir + "/log";
    struct fdcase {
        std::string name;
        int fd;
    } cases[] = {{"/dev/stdout", 1}, {"/dev/stderr", 2}, {"/dev/fd/5", 5}, {"/proc/self/fd/5", 5}};
    for (const fdcase &c : cases) {
        std::ofstream(log) << "kept\n";
        ino_t ino = statof(log).st_ino;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_APPEND);
            dup2(fd, c.fd);
            setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
            setenv("PAPISTUB_CLOCK", "0,500", 1);
            setenv("PAPISTUB_COUNTS", "1000000,10", 1);
            execl(PAPIPROBES, PAPIPROBES, "run", "-n", "1", "-f", "json", "-o", c.name.c_str(), "spinprobe-small",
                  (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
        std::string text = slurpfile(log);
        EXPECT_EQ(text.compare(0, 5, "kept\n"), 0) << c.name << ": " << text.substr(0, 100);
        EXPECT_EQ(json::parse(text.substr(std::min(text.size(), (size_t)5)), nullptr, false)["programs"][0]["runs_completed"], 1)
            << c.name << ": " << text.substr(0, 100);
        EXPECT_EQ(statof(log).st_ino, ino) << c.name << ": replaced";
        EXPECT_EQ(entries(dir), std::vector<std::string>{"log"}) << c.name;
    }
    // One that is not open for writing is refused before any run.
    runresult r = papiprobes({"run", "-n", "1", "-o", "/proc/self/fd/0", "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "papiprobes: cannot write /proc/self/fd/0: Bad file descriptor\n");
    EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
}

// In a sticky folder anyone may write to (such as /tmp), a link is
// followed only when it is the runner's own (root's) or the folder
// owner's, as Linux's protected_symlinks has it: another user's link
// there would otherwise lead root's output onto any file. Refused, it is
// a usage error found before any run, and the file it leads to is as it
// was. The rule holds whether or not the kernel's setting is on.
TEST_F(Run, OutputThroughAnotherUsersLinkInAStickyFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another user need root to make";
    const uid_t NOBODY = 65534;
    std::string files = dir + "/files", target = files + "/root.prom";
    mkdir(files.c_str(), 0755);
    struct linkcase {
        const char *name;
        uid_t linkowner, folderowner;
        mode_t foldermode;
        bool followed;
    } cases[] = {
        {"another user's link in a sticky folder", NOBODY, 0, 01777, false},
        {"root's own link there", 0, 0, 01777, true},
        {"root's own link in another user's sticky folder", 0, NOBODY, 01777, true},
        {"the folder owner's link", NOBODY, NOBODY, 01777, true},
        {"another user's link in a folder that is not sticky", NOBODY, 0, 0777, true},
        {"another user's link in a sticky folder only its owner writes", NOBODY, 0, 01775, true},
    };
    for (const linkcase &c : cases) {
        std::string st = dir + "/st";
        system(("rm -rf '" + st + "'").c_str());
        mkdir(st.c_str(), 0755);
        ASSERT_EQ(chown(st.c_str(), c.folderowner, c.folderowner), 0);
        ASSERT_EQ(chmod(st.c_str(), c.foldermode), 0);
        std::string link = st + "/r.prom";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.linkowner, c.linkowner), 0);
        std::ofstream(target) << "root's\n";
        runresult r = papiprobes({"run", "-n", "1", "-f", "prom", "-o", link, "spinprobe-small"}, SPINOK);
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_NE(slurpfile(target).find("papiprobes_"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.status, 2) << c.name;
            EXPECT_EQ(r.err, "papiprobes: cannot write " + link + ": " + link +
                                 " is another user's link in a sticky folder anyone may write to, and is not "
                                 "followed\n")
                << c.name;
            EXPECT_EQ(slurpfile(target), "root's\n") << c.name;
            EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0) << c.name;
        }
        EXPECT_TRUE(S_ISLNK(statof(link).st_mode)) << c.name;
        EXPECT_EQ(entries(files), std::vector<std::string>{"root.prom"}) << c.name;
    }
    // Such a link is no more followed as a folder of the path, nor at the
    // end of a chain that starts with a link of root's elsewhere.
    std::string st = dir + "/st";
    system(("rm -rf '" + st + "'").c_str());
    mkdir(st.c_str(), 01777);
    ASSERT_EQ(chmod(st.c_str(), 01777), 0);
    ASSERT_EQ(symlink(files.c_str(), (st + "/d").c_str()), 0);
    ASSERT_EQ(lchown((st + "/d").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(symlink(target.c_str(), (st + "/r.prom").c_str()), 0);
    ASSERT_EQ(lchown((st + "/r.prom").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(symlink((st + "/r.prom").c_str(), (dir + "/chain").c_str()), 0);
    for (const std::string &path : {st + "/d/root.prom", dir + "/chain"}) {
        std::ofstream(target) << "root's\n";
        runresult r = papiprobes({"run", "-n", "1", "-f", "prom", "-o", path, "spinprobe-small"}, SPINOK);
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.err.find(" is another user's link in a sticky folder"), std::string::npos) << path << ": " << r.err;
        EXPECT_EQ(slurpfile(target), "root's\n") << path;
        EXPECT_EQ(entries(files), std::vector<std::string>{"root.prom"}) << path;
    }
}

TEST_F(Run, ProgressOnlyOnATerminalAndBetweenRuns)
{
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output to a file; standard error stays on the terminal.
        freopen((dir + "/out").c_str(), "w", stdout);
        setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
        setenv("PAPISTUB_RUNFILE", (dir + "/runs").c_str(), 1);
        for (const std::string &kv : SPINOK)
            putenv(strdup(kv.c_str()));
        execl(PAPIPROBES, PAPIPROBES, "run", "-n", "2", "spinprobe-small", "colsweep", (char *)nullptr);
        _exit(127);
    }
    std::string tty;
    char buf[512];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        tty.append(buf, (size_t)n);
    int status;
    waitpid(pid, &status, 0);
    close(master);
    // Each line with the time taken so far, whatever the machine's speed.
    std::string shown = std::regex_replace(tty, std::regex(", [0-9]+ s elapsed\033"), "\033");
    EXPECT_EQ(shown, "\rspinprobe-small: run 1 of 2\033[K\rspinprobe-small: run 2 of 2\033[K"
                     "\rcolsweep: run 1 of 2\033[K\rcolsweep: run 2 of 2\033[K\r\033[K")
        << tty;
    EXPECT_EQ(tty.find("\rspinprobe-small: run 1 of 2, 0 s elapsed\033[K"), 0u) << tty;
}

// Against the real PAPI each program ends as what PAPI offers here says:
// complete, or failed on its first run with exactly its own message, and
// with the hint; where Linux exposes no PMU that hint names --simulate.
// papiprobes check against the real PAPI says of each program what the
// program itself then does: counts, or fails with that message.
TEST(RealPapi, CheckForeseesWhatEachProgramDoes)
{
    runresult c = runreal(PAPIPROBES, {}, {"check"});
    runresult r = runreal(PAPIPROBES, {}, {"run", "-n", "1", "-c", "none", "-f", "json"});
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["programs"].size(), 3u) << r.out;
    bool cannot = false;
    for (const json &p : doc["programs"]) {
        std::string name = p["program"];
        const json &f = p["failure"];
        std::string want = "\n" + name + ": " +
                           (f.is_null() ? std::string("can count\n")
                                        : "cannot count: " + f["message"].get<std::string>() + "\n  PAPI ");
        EXPECT_NE(c.out.find(want), std::string::npos) << want << " in:\n" << c.out;
        if (!f.is_null() && f["hint"].is_string()) {
            EXPECT_NE(c.out.find(f["hint"].get<std::string>()), std::string::npos) << c.out;
        }
        cannot = cannot || !f.is_null();
    }
    EXPECT_EQ(c.status, cannot ? 1 : 0) << c.out;
}

TEST(RealPapi, EachProgramsOwnMessageWithAHint)
{
    runresult r = runreal(PAPIPROBES, {}, {"run", "-n", "1", "-f", "json"});
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["programs"].size(), 3u) << r.out;
    bool failed = false;
    for (const json &p : doc["programs"]) {
        std::string offer;
        std::optional<outcome> want = realoutcome(p["program"], offer);
        ASSERT_TRUE(want) << offer;
        const json &f = p["failure"];
        if (want->report) {
            EXPECT_TRUE(f.is_null()) << p << offer;
            EXPECT_EQ(p["runs_completed"], 1) << p << offer;
            continue;
        }
        failed = true;
        ASSERT_FALSE(f.is_null()) << p << offer;
        EXPECT_EQ(p["runs_completed"], 0) << p;
        EXPECT_EQ(f["run"], 1) << f;
        EXPECT_EQ(f["exit_status"], 1) << f;
        EXPECT_EQ(f["message"], want->err.substr(0, want->err.size() - 1)) << offer;
        ASSERT_TRUE(f["hint"].is_string()) << f;
        if (!haspmu()) {
            EXPECT_NE(f["hint"].get<std::string>().find("papiprobes run --simulate"), std::string::npos) << f;
        }
    }
    // Complete runs may still hold a figure outside its range (status 4);
    // the hardware test judges those.
    if (failed) {
        EXPECT_EQ(r.status, 1) << r.out;
    } else {
        EXPECT_TRUE(r.status == 0 || r.status == 4) << r.status;
    }
}

// -c each on fewer CPUs than the node's topology has (an affinity, a Slurm
// step) says so in its heading, how many of how many, where "on every core
// and cache domain" claimed the node.
TEST_F(Run, EachOnFewerCpusThanTheNodeSaysHowMany)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    if (CPU_COUNT(&set) < 2)
        GTEST_SKIP() << "one CPU to run on: a topology of more is this machine's to have or not";
    int first = 0;
    while (!CPU_ISSET(first, &set))
        first++;
    std::vector<std::string> env = {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500", "PAPISTUB_RUNFILE=" + dir + "/runs"};
    for (const char *format : {"table", "html"}) {
        std::string want = "on every core and cache domain of CPUs " + std::to_string(first) + ", 1 of the node" +
                           (std::string(format) == "html" ? "&#39;" : "'") + "s ";
        runresult r = runstub("/usr/bin/taskset", env,
                              {"-c", std::to_string(first), PAPIPROBES, "run", "-n", "1", "-c", "each", "-f", format,
                               "spinprobe-small"});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = r.out.find(want);
        ASSERT_NE(at, std::string::npos) << format << ": " << r.out.substr(0, 300);
        EXPECT_GE(std::stoi(r.out.substr(at + want.size())), CPU_COUNT(&set)) << format;
    }
}
