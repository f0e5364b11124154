// papiprobes run, run as users run it, with the PAPI stand-in preloaded
// into the runner and so into every program it starts.
#include "runprog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

// A folder of its own for each test, for the run counter and the logs.
class Run : public testing::Test {
protected:
    // Made anew in SetUp and deleted in TearDown, so run files, logs and copied runners of one
    // test cannot reach another.
    std::string dir;
    void SetUp() override
    {
        // mkdtemp writes the final name over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char t[] = "/tmp/runnertest.XXXXXX";
        dir = mkdtemp(t);
    }
    // Removes recursively, as some tests make folders and copies of the runner in here; gtest
    // calls this after a failed ASSERT too.
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    // papiprobes with args, the stand-in counting runs in dir.
    runresult papiprobes(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        // env is taken by value, so the run file can be appended without touching the caller's
        // list.
        env.push_back("PAPISTUB_RUNFILE=" + dir + "/runs");
        return runstub(PAPIPROBES, env, args);
    }

    // The same with -f json, and its document.
    json document(std::vector<std::string> args, const std::vector<std::string> &env, runresult &r)
    {
        // Goes in front, so a test passes just its further options and program names, and these
        // follow the subcommand.
        args.insert(args.begin(), {"run", "-f", "json"});
        r = papiprobes(args, env);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. Output
        // that is no JSON makes the parse below throw, which gtest reports as a failure of the
        // test.
        EXPECT_EQ(r.err, "") << "no progress, no complaint, off a terminal";
        return json::parse(r.out);
    }
};

// A file that does not exist gives an empty vector, not an error; stopped() relies on this while
// it waits for a log to appear.
static std::vector<std::string> lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// spinprobe-small: 10^6 iterations; with these the model finds all expected.
static const std::vector<std::string> SPINOK = {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=1000000,10"};
// The clock advances by 500000 microseconds, 0.5 s, and the first count equals the number of
// elements, so L1 misses come to 1.0 an element. In SPINOK 1000000 cycles in 500 microseconds make
// 2 GHz.
static const std::vector<std::string> SWEEPOK = {"PAPISTUB_CLOCK=1000000,1500000", "PAPISTUB_COUNTS=20971520,4"};

TEST_F(Run, StatisticsOverRunsThatDiffer)
{
    runresult r;
    // The bars separate the entries of successive runs, the comma the two counters within a run:
    // run 2 reports 1200000 cycles and 0 L3 misses. The clock setting has no bars and serves all
    // five runs.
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
    // The values stay in run order, so the median must come from a sorted copy: 900000, 1000000,
    // 1000000, 1100000, 1200000 has 1000000 in the middle.
    EXPECT_EQ(cycles["values"], json({1000000, 1200000, 900000, 1100000, 1000000}));
    EXPECT_EQ(cycles["min"], 900000);
    EXPECT_EQ(cycles["median"], 1000000);
    EXPECT_EQ(cycles["max"], 1200000);
    // The five add up to 5200000.
    EXPECT_EQ(cycles["mean"], 1040000);
    // Deviations -40000, 160000, -140000, 60000, -40000: squares 5.2e10 over 4.
    EXPECT_NEAR(cycles["cv"].get<double>(), std::sqrt(1.3e10) / 1040000, 1e-12);
    const json &l3 = p["figures"]["l3_tcm"];
    EXPECT_EQ(l3["values"], json({4, 0, 1, 3, 2}));
    EXPECT_EQ(l3["median"], 2);
    // Mean 2, deviations 2, -2, -1, 1, 0: squares 10 over 4, again one less than the number of
    // runs.
    EXPECT_NEAR(l3["cv"].get<double>(), std::sqrt(2.5) / 2, 1e-12);
    // Equal seconds in every run: no spread.
    EXPECT_EQ(p["figures"]["seconds"]["cv"], 0);
    const json &cpi = p["derived"]["cycles_per_iteration"];
    // Each run's cycles over its 10^6 iterations, so the derived values keep the same order as the
    // figures.
    EXPECT_EQ(cpi["values"], json({1.0, 1.2, 0.9, 1.1, 1.0}));
    EXPECT_EQ(cpi["median"], 1.0);
    EXPECT_EQ(cpi["verdict"], "expected");
}

TEST_F(Run, EachVerdictAndTheExitStatusItGives)
{
    runresult r;
    // The entries go on across programs: with one run each, the first serves spinprobe-small and
    // the second colsweep.
    json doc = document({"-n", "1", "spinprobe-small", "colsweep"},
                        {"PAPISTUB_PERRUN_CLOCK=0,500|1000000,1500000",
                         "PAPISTUB_PERRUN_COUNTS=1000000,10|20971520,4"},
                        r);
    EXPECT_EQ(r.status, 0);
    const json &spin = doc["programs"][0]["derived"], &sweep = doc["programs"][1]["derived"];
    EXPECT_EQ(spin["cycles_per_iteration"]["verdict"], "expected");
    EXPECT_EQ(spin["cycles_per_iteration"]["low"], 0.45);
    EXPECT_EQ(spin["cycles_per_iteration"]["high"], 3.0);
    // 1000000 cycles in 500 microseconds; compared with a tolerance because it comes out of
    // floating-point division.
    EXPECT_NEAR(spin["ghz"]["median"].get<double>(), 2.0, 1e-6);
    EXPECT_EQ(spin["ghz"]["verdict"], "expected");
    EXPECT_EQ(spin["l3_tcm_per_iteration"]["verdict"], "expected");
    EXPECT_EQ(spin["l3_tcm_per_iteration"]["low"], 0) << "a count's figure starts at 0";
    EXPECT_EQ(sweep["l1_dcm_per_element"]["median"], 1.0);
    EXPECT_EQ(sweep["l1_dcm_per_element"]["verdict"], "expected");
    EXPECT_EQ(sweep["l1_dcm_per_element"]["low"], 0.9);
    EXPECT_EQ(sweep["l1_dcm_per_element"]["high"], 2.5);
    // A figure without limits is still reported, but its bounds are null rather than 0 and it has
    // no say in the exit status.
    EXPECT_EQ(sweep["ns_per_element"]["verdict"], "unjudged");
    EXPECT_TRUE(sweep["ns_per_element"]["low"].is_null());
    EXPECT_TRUE(sweep["ns_per_element"]["high"].is_null());
    EXPECT_NEAR(sweep["ns_per_element"]["median"].get<double>(), 0.5 / 20971520 * 1e9, 1e-5);

    // 5 cycles an iteration is no empty loop.
    doc = document({"-n", "1", "spinprobe-small"}, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10"}, r);
    // Status 4 means the runs completed but a figure lies outside its range, here 5.0 against a
    // high of 3.0. A failed run gives 1 instead.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(doc["programs"][0]["derived"]["cycles_per_iteration"]["verdict"], "outside");

    // A clock that did not advance: no frequency, so none judged, nothing made up.
    doc = document({"-n", "2", "spinprobe-small"}, {"PAPISTUB_CLOCK=0", "PAPISTUB_COUNTS=1000000,10"}, r);
    EXPECT_EQ(r.status, 0);
    const json &ghz = doc["programs"][0]["derived"]["ghz"];
    // One null for each run, so positions in the list still match run numbers.
    EXPECT_EQ(ghz["values"], json({nullptr, nullptr}));
    EXPECT_TRUE(ghz["median"].is_null());
    EXPECT_EQ(ghz["verdict"], "unjudged");
    EXPECT_EQ(doc["programs"][0]["figures"]["seconds"]["values"], json({0, 0}));
}

struct failcase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Counted from 1: the run that fails. The runs before it completed, so run - 1 is the number
    // of values kept.
    int run;
    // Exactly one of the two is null in each row: a program either exited or was killed. They are
    // json so that null compares directly with the document.
    json exitstatus, signal;
    std::string message;  // the start of it
    // Whether the failure carries a hint; in the rows below the failures that PAPI itself reports
    // do, while a crash, a time-out and a stray line do not.
    bool hint;
    int started;  // programs started
};

TEST_F(Run, EachFailureKind)
{
    // The settings with bars choose the run that fails: 0|0|-3 lets two reads succeed and fails
    // the third. The check on time at the end of the loop knows the time-out row by its having
    // more than two arguments.
    const failcase cases[] = {
        {"start failure", {"-n", "5"}, {"PAPISTUB_START=-7"}, 1, 1, nullptr,
         "PAPI failed to start counters: Event does not exist", true, 1},
        {"read failure on run 3", {"-n", "5"}, {"PAPISTUB_PERRUN_READ=0|0|-3"}, 3, 1, nullptr,
         "PAPI failed to read counters: A System/C library call failed", true, 3},
        {"crash", {"-n", "5"}, {"PAPISTUB_PERRUN_SIGNAL=0|11"}, 2, nullptr, "SIGSEGV", "killed by SIGSEGV", false, 2},
        {"hang past -t", {"-n", "5", "-t", "0.5"}, {"PAPISTUB_HANG=1"}, 1, nullptr, "SIGKILL",
         "timed out after 0.5 s", false, 1},
        {"stray line", {"-n", "5"}, {"PAPISTUB_STRAY=hello"}, 1, 0, nullptr,
         "unexpected report line 4: hello", false, 1},
    };
    for (const failcase &c : cases) {
        // Resets the run counter, which the cases share through dir; otherwise the lists with bars
        // would not begin at their first entry for the next case.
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
        // A program that was killed leaves no such line in the log, so it is added by hand. For
        // the crash on run 2: one line from run 1 plus 1 makes 2 started.
        EXPECT_EQ(countlines(r.log, "PAPI_library_init") + (c.exitstatus.is_null() ? 1 : 0), c.started)
            << c.name << ": no run after the first failed one";
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(p["runs_completed"], c.run - 1) << c.name;
        // A failure does not throw away what the earlier runs measured: failing on run 3 leaves
        // two values.
        EXPECT_EQ(p["figures"]["cycles"]["values"].size(), (size_t)c.run - 1) << c.name;
        const json &f = p["failure"];
        EXPECT_EQ(f["run"], c.run) << c.name;
        EXPECT_EQ(f["exit_status"], c.exitstatus) << c.name;
        EXPECT_EQ(f["signal"], c.signal) << c.name;
        // Compares just the beginning, as the runner may add to the message; the whole failure is
        // printed if it differs.
        EXPECT_EQ(f["message"].get<std::string>().substr(0, c.message.size()), c.message) << c.name << ": " << f;
        EXPECT_EQ(f["hint"].is_string(), c.hint) << c.name << ": " << f;
        // True for the row with -t alone. Its limit is 0.5 s, so 5 s leaves ample room for a slow
        // machine while still catching a limit that has no effect.
        if (c.args.size() > 2) {
            EXPECT_LT(seconds, 5) << c.name << ": the limit ends the run";
        }
    }
}

// Processes still alive that were started with this test's settings.
static int leftbehind(const std::string &dir)
{
    // dir is unique to the test, so tests running side by side do not count each other's
    // processes. The environment is inherited, so children of a program are found as well.
    const std::string mark = "PAPISTUB_RUNFILE=" + dir + "/runs";
    int n = 0;
    // A killed process may take a moment to vanish, so up to 40 scans are made 50 ms apart, about
    // 2 s. n starts again at 0 in each, and the result is that of the last scan.
    for (int tries = 0; tries < 40; tries++) {
        n = 0;
        std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
        while (dirent *e = readdir(proc.get())) {
            // Folders of processes are named by their number; this skips the other entries of
            // /proc.
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            // A zombie's environment reads empty.
            std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
            std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Entries in environ end with a NUL. Including it in the search makes the whole value
            // match, not merely the start of a longer path.
            if (env.find(mark + '\0') != std::string::npos)
                n++;
        }
        if (n == 0)
            break;
        usleep(50000);
    }
    return n;
}

TEST_F(Run, TimeOutEndsTheWholeProcessGroup)
{
    runresult r;
    json doc = document({"-n", "1", "-t", "0.3", "spinprobe-small"}, {"PAPISTUB_HANG=2"}, r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(doc["programs"][0]["failure"]["message"], "timed out after 0.3 s");
    // The message above would be the same if just the program itself had been killed; this also
    // catches a process it started that outlived it.
    EXPECT_EQ(leftbehind(dir), 0);
}

// Starts papiprobes on a program that hangs, sends it sig once the
// program runs, and gives its wait status.
static int stopped(const std::string &dir, int sig, bool ignored)
{
    std::string log = dir + "/affinity";
    // The log of an earlier call with the same dir would end the wait below at once, before the
    // new program runs.
    unlink(log.c_str());
    // Forked by hand because the test needs the runner's pid to signal it and the raw wait status
    // to tell a signal from an exit.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // An ignored signal stays ignored across exec, which is how nohup passes its setting on.
        if (ignored)
            signal(sig, SIG_IGN);
        setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
        setenv("PAPISTUB_RUNFILE", (dir + "/runs").c_str(), 1);
        setenv("PAPISTUB_AFFINITY", log.c_str(), 1);
        setenv("PAPISTUB_HANG", "2", 1);
        // The limit of 1 s ends the run when the signal is ignored, so waitpid below returns in
        // that case too.
        execl(PAPIPROBES, PAPIPROBES, "run", "-n", "1", "-t", "1", "spinprobe-small", (char *)nullptr);
        // Reached only if exec fails. _exit leaves without running the exit handlers and buffers
        // copied from the test process.
        _exit(127);
    }
    // The line in the log comes from inside the started program, so once it is there the runner
    // has a child to clean up. Waits 2 s at most.
    for (int i = 0; i < 200 && lines(log).empty(); i++)
        usleep(10000);
    EXPECT_FALSE(lines(log).empty()) << "the program never ran";
    // Sent to the runner alone and not to its process group, so the program's end has to be the
    // runner's doing.
    kill(pid, sig);
    int status;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(Run, StoppedRunnerLeavesNoProgramRunning)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        int status = stopped(dir, sig, false);
        // The status must show death by the signal itself, not an exit with some code, so that a
        // calling shell can tell it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": ends as the signal ends it";
        EXPECT_EQ(leftbehind(dir), 0) << strsignal(sig);
    }
    // Under nohup the run goes on, to its time limit here.
    int status = stopped(dir, SIGHUP, true);
    // Here the signal has no effect, the time limit fails the run, and the runner exits with 1 as
    // for other failed runs.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(leftbehind(dir), 0);
}

TEST_F(Run, AfterAFailureTheNextProgramGoesOn)
{
    // Three programs start in all: spinprobe-small once, which fails and loses its second run,
    // then colsweep twice, for which starting succeeds.
    std::vector<std::string> env = {"PAPISTUB_PERRUN_START=-7|0"};
    env.insert(env.end(), SWEEPOK.begin(), SWEEPOK.end());
    runresult r;
    json doc = document({"-n", "2", "spinprobe-small", "colsweep"}, env, r);
    // The later success does not hide the earlier failure.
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
    // The runner looks beside its own file first, so a copy in an otherwise bare folder is needed
    // to make the search fail.
    ASSERT_EQ(system(("cp '" PAPIPROBES "' '" + lone + "'").c_str()), 0);
    // An empty folder as the whole PATH, so a colsweep installed on the machine is not found
    // either.
    mkdir((dir + "/empty").c_str(), 0755);
    runresult r = runstub(lone, {"PATH=" + dir + "/empty"}, {"run", "-f", "json", "-n", "3", "colsweep"});
    EXPECT_EQ(r.status, 1);
    json f = json::parse(r.out)["programs"][0]["failure"];
    EXPECT_EQ(f["run"], 1);
    // No process ever came to be, so there is neither an exit status nor a signal to give.
    EXPECT_TRUE(f["exit_status"].is_null());
    EXPECT_TRUE(f["signal"].is_null());
    EXPECT_EQ(f["message"], "colsweep not found beside papiprobes nor on PATH");
    EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
}

TEST_F(Run, PinningSeenFromInsideTheChild)
{
    cpu_set_t set;
    // Asks which CPUs this process may use, as a container or taskset may allow fewer than the
    // machine has; the runner inherits the same set.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::string all;
    int first = -1, last = -1;
    // With CPUs 2, 3 and 5 allowed, all becomes 2,3,5, first is 2 and last is 5.
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) {
            all += (all.empty() ? "" : ",") + std::to_string(i);
            last = i;
            if (first < 0)
                first = i;
        }
    // Without -c the runner pins to the last allowed CPU, with a number to that one, and with none
    // it leaves the whole set and reports null.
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
        // The log must hold this case's lines alone, since it is compared as a whole below.
        unlink(log.c_str());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "2", "spinprobe-small"});
        std::vector<std::string> env = SPINOK;
        env.push_back("PAPISTUB_AFFINITY=" + log);
        runresult r;
        json doc = document(args, env, r);
        EXPECT_EQ(doc["pinned_cpu"], c.pinned);
        // Two runs, so two equal lines: the pinning holds for the second run as for the first.
        EXPECT_EQ(lines(log), (std::vector<std::string>{"affinity " + c.affinity, "affinity " + c.affinity}));
    }
}

TEST_F(Run, EveryUsageError)
{
    // Missing, malformed and out-of-range values, unknown options and names. In the last row a
    // good name comes before the bad one, so the names must be checked before the first program
    // starts.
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
        {"run", "-t", "0"},
        {"run", "-t", "-5"},
        {"run", "-t", "soon"},
        {"run", "-t", "inf"},
        {"run", "-o", ""},
        {"run", "colsweep", "nosuch"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += " '" + a + "'";
        runresult r = papiprobes(args);
        EXPECT_EQ(r.status, 2) << shown;
        // Usage after an error goes to standard error, so a pipe reading the results gets nothing.
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("usage: papiprobes run"), std::string::npos) << shown << ": " << r.err;
        // With no arguments at all the test asks for the usage text but not for a complaint before
        // it.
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
        // Help that was asked for is a success: the same usage text, but on standard output and
        // with status 0.
        EXPECT_EQ(r.out.compare(0, 22, "usage: papiprobes run "), 0) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(countlines(r.log, "PAPI_library_init"), 0);
    }
}

TEST_F(Run, JsonDocumentKeys)
{
    runresult r;
    // The returned document is dropped, as plain json sorts its keys and would lose the order in
    // which they were written; the text is parsed again below.
    document({"-n", "1", "-c", "none", "colsweep"}, SWEEPOK, r);
    // Keys in the order written.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto &[k, v] : doc.items())
        keys.push_back(k);
    // Sorted, so the order of the top-level keys is left open; the figures and derived figures
    // below are compared in the order written.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"caches", "cpu_model", "host", "pinned_cpu", "programs",
                                              "simulated", "tool", "version"}));
    EXPECT_EQ(doc["tool"], "papiprobes");
    EXPECT_EQ(doc["version"], PROBES_VERSION);
    EXPECT_EQ(doc["simulated"], false);
    EXPECT_TRUE(doc["caches"].is_null());
    // Zeroed and filled to one byte less than its size, so the name ends in a NUL even if it is
    // cut.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // The name up to its first dot; without a dot find gives npos and substr keeps the whole name.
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
        for (const char *s : {"values", "median", "low", "high", "verdict"})
            EXPECT_TRUE(v.contains(s)) << k << " " << s;
    }
    EXPECT_EQ(figures, (std::vector<std::string>{"flops", "l3_dcm", "mflops", "l1_dcm"}));
    EXPECT_EQ(derived, (std::vector<std::string>{"l1_dcm_per_element", "l3_dcm_per_element", "ns_per_element"}));
    // 41943040 operations in 0.5 s, in millions a second.
    EXPECT_EQ(p["figures"]["mflops"]["values"][0], 83.886078);
}

TEST_F(Run, Table)
{
    // The third start is the first run of spinprobe, after two good ones of spinprobe-small.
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
    // The limits are printed in short form, 3 and not 3.0, next to a median with six decimals.
    EXPECT_NE(t.find("cycles_per_iteration            1.000000  expected  0.45 to 3\n"), std::string::npos) << t;
    EXPECT_NE(t.find("spinprobe: 0 of 2 runs\nfailed on run 1, exit status 1:\n"
                     "  PAPI failed to start counters: Event does not exist\nhint: "),
              std::string::npos) << t;
}

// The spread in percent: 10.96 % and 79.06 %, not 0.11 and 0.79.
TEST_F(Run, TableGivesTheCvInPercent)
{
    // The same counts as in StatisticsOverRunsThatDiffer: a deviation of about 114018 over a mean
    // of 1040000 is 0.1096, printed as 10.96.
    runresult r = papiprobes({"run", "-n", "5", "spinprobe-small"},
                             {"PAPISTUB_PERRUN_COUNTS=1000000,4|1200000,0|900000,1|1100000,3|1000000,2",
                              "PAPISTUB_CLOCK=0,500"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cycles                           1000000            900000           1200000    10.96\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("l3_tcm                                 2                 0                 4    79.06\n"),
              std::string::npos) << r.out;
    // The median 2 over 10^6 iterations; at six decimals it would keep a single digit, so the
    // table turns to exponent form.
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
    // The program itself ended normally; it is the runner that rejects the run after reading its
    // report, and a rejected run is not counted as completed.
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
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is run. The shell's printf turns the octal \377 into the byte 0xff, which cannot
    // occur in UTF-8.
    std::ofstream(dir + "/spinprobe-small") << "#!/bin/sh\nprintf 'bad \\377 byte\\n' >&2\nexit 1\n";
    ASSERT_EQ(chmod((dir + "/spinprobe-small").c_str(), 0755), 0);
    runresult r = runstub(runner, {}, {"run", "-n", "1", "-f", "json", "spinprobe-small"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Parses without exceptions, so that invalid output can be shown by the ASSERT below.
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["programs"][0]["failure"]["message"], "bad \xef\xbf\xbd byte") << "U+FFFD in its place";
}

TEST_F(Run, TableGivesTheReasonForAFigureOutside)
{
    runresult r = papiprobes({"run", "-n", "1", "spinprobe-small"}, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=5000000,10"});
    EXPECT_EQ(r.status, 4);
    // Limits are 0.45 to 3 and the median is 5, so the verdict in the row is explained by the line
    // checked next.
    EXPECT_NE(r.out.find("cycles_per_iteration            5.000000  outside   0.45 to 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  cycles_per_iteration is outside 0.45 to 3: add, compare, branch"), std::string::npos)
        << r.out;
}

// de_DE.UTF-8, compiled into a folder of its own, so the test needs no
// locale installed on the machine.
TEST_F(Run, CsvUnderAGermanLocale)
{
    std::string locpath = germanlocale(dir);
    // An ASSERT, because without the locale the rest would pass while testing nothing.
    ASSERT_NE(locpath, "") << "localedef could not build de_DE.UTF-8";
    std::vector<std::string> env = SWEEPOK;
    // German writes a decimal comma, which would split a value into two CSV columns. LC_ALL
    // overrides the other locale settings. The stray list starts with an empty entry, so run 1 is
    // good and run 2 fails.
    env.insert(env.end(), {"LOCPATH=" + locpath, "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8",
                           "PAPISTUB_PERRUN_STRAY=|a, \"b\""});
    runresult r = papiprobes({"run", "-n", "2", "-f", "csv", "colsweep"}, env);
    EXPECT_EQ(r.status, 1);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string h = std::string(host).substr(0, std::string(host).find('.'));
    // Rows end in CR LF and numbers keep the point. The failed run gives one failure row in place
    // of its figures; its message holds a comma and quotes, so it is quoted and the inner quotes
    // are doubled.
    EXPECT_EQ(r.out, "host,program,run,figure,value\r\n" +
                         h + ",colsweep,1,flops,41943040\r\n" +
                         h + ",colsweep,1,l3_dcm,4\r\n" +
                         h + ",colsweep,1,mflops,83.886078\r\n" +
                         h + ",colsweep,1,l1_dcm,20971520\r\n" +
                         h + ",colsweep,1,l1_dcm_per_element,1\r\n" +
                         h + ",colsweep,1,l3_dcm_per_element,1.9073486328125e-07\r\n" +
                         // 41.94304 / 83.886078 s over 20971520 elements, in ns
                         h + ",colsweep,1,ns_per_element,23.841858478590453\r\n" +
                         h + ",colsweep,2,failure,\"unexpected report line 5: a, \"\"b\"\"\"\r\n");
}

TEST_F(Run, OutputFile)
{
    std::string path = dir + "/out.json";
    runresult r = papiprobes({"run", "-n", "1", "-f", "json", "-o", path, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 0);
    // With -o the document goes to the file and nothing is left on standard output.
    EXPECT_EQ(r.out, "");
    std::ifstream in(path);
    json doc = json::parse(in);
    EXPECT_EQ(doc["programs"][0]["runs_completed"], 1);

    std::string missing = dir + "/missing/out.json";
    // The folder does not exist, so the file cannot be created; the complaint names the path and
    // the system's reason, and the results do not fall back to standard output.
    r = papiprobes({"run", "-n", "1", "-o", missing, "spinprobe-small"}, SPINOK);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: cannot write " + missing + ": No such file or directory\n");
}

TEST_F(Run, ProgressOnlyOnATerminalAndBetweenRuns)
{
    int master;
    // The child gets a new terminal as its standard streams, and what it writes there is read from
    // master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output to a file; standard error stays on the terminal.
        freopen((dir + "/out").c_str(), "w", stdout);
        setenv("LD_PRELOAD", PAPISTUB_LIB, 1);
        setenv("PAPISTUB_RUNFILE", (dir + "/runs").c_str(), 1);
        // putenv keeps the pointer it is given instead of copying, hence the strdup; the child is
        // replaced by exec, so nothing needs freeing.
        for (const std::string &kv : SPINOK)
            putenv(strdup(kv.c_str()));
        execl(PAPIPROBES, PAPIPROBES, "run", "-n", "2", "spinprobe-small", "colsweep", (char *)nullptr);
        _exit(127);
    }
    std::string tty;
    char buf[512];
    ssize_t n;
    // On Linux the read fails with EIO once the child's side is closed, so an error ends the loop
    // like an end of file. Reading before waitpid keeps the child from blocking on a full terminal
    // buffer.
    while ((n = read(master, buf, sizeof buf)) > 0)
        tty.append(buf, (size_t)n);
    int status;
    waitpid(pid, &status, 0);
    close(master);
    // Each line returns to the first column and clears what is left of the one before; the last
    // sequence wipes the line, so no progress text remains.
    EXPECT_EQ(tty, "\rspinprobe-small: run 1 of 2\033[K\rspinprobe-small: run 2 of 2\033[K"
                   "\rcolsweep: run 1 of 2\033[K\rcolsweep: run 2 of 2\033[K\r\033[K");
}

TEST(RealPapi, EachProgramsOwnMessageWithAHint)
{
    // Uses the PAPI installed here, so the outcome depends on the machine: a program may complete
    // its one run or fail with one of the messages below, and both are accepted.
    runresult r = runreal(PAPIPROBES, {}, {"run", "-n", "1", "-f", "json"});
    json doc = json::parse(r.out);
    const std::regex own("(No hardware counters here, or PAPI not supported\\."
                         "|No instruction counter\\? How lame\\."
                         "|PAPI failed to (start|read) counters: .+)");
    for (const json &p : doc["programs"]) {
        if (p["failure"].is_null()) {
            EXPECT_EQ(p["runs_completed"], 1) << p;
            continue;
        }
        // Checked only after a failure, because without one the status may still vary with the
        // figures measured.
        EXPECT_EQ(r.status, 1);
        const json &f = p["failure"];
        EXPECT_EQ(f["exit_status"], 1) << f;
        // The last line is the program's own; PAPI's components may write
        // lines of their own before it.
        std::string m = f["message"];
        size_t nl = m.rfind('\n');
        // regex_match must cover the whole text, so the last line is cut out first; a message with
        // no newline is taken as it is.
        EXPECT_TRUE(std::regex_match(nl == std::string::npos ? m : m.substr(nl + 1), own)) << m;
        EXPECT_TRUE(f["hint"].is_string()) << f;
    }
}
