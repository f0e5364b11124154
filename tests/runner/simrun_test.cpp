// papiprobes run --simulate, run as users run it: the figures of the
// counting windows in callgrind's cache simulator, what it does not
// simulate, and its usage errors.
#include "runprog.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

// Runs argv (argv[0] a path) with env ("NAME=value") set on top of ours.
static runresult runcmd(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
    return runreal(argv[0], env, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

static runresult simulate(const std::vector<std::string> &args, const std::string &runner = PAPIPROBES)
{
    std::vector<std::string> argv = {runner, "run", "--simulate"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runcmd(argv);
}

// The one program of a JSON document.
static json programof(const runresult &r)
{
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["programs"].size(), 1u);
    return doc["programs"][0];
}

// ---- the figures the model gives, pinned (label simulate) ---------------

// The documents the figures are read from. A simulated colsweep takes
// several seconds, so CTest makes each once for all tests (the fixture
// simulate.documents.NAME runs this program with --make-document NAME DIR); a test
// run by hand makes what it needs itself.
struct simdoc {
    int status = -1;
    json doc;
};

struct docdef {
    const char *name;
    std::vector<std::string> args;
};

// Each is made by a test of its own, named in tests/CMakeLists.txt.
static const docdef DOCS[] = {
    {"colsweep32", {"-f", "json", "--cache", "L1=32768,8,64", "--cache", "LL=33554432,16,64", "colsweep"}},
    {"colsweep4", {"-f", "json", "--cache", "L1=32768,8,64", "--cache", "LL=4194304,16,64", "colsweep"}},
    {"spin", {"-f", "json", "spinprobe-small"}},
};

// "STATUS\nDOCUMENT" in DIR/NAME.json.
static std::string docpath(const std::string &dir, const docdef &d) { return dir + "/" + d.name + ".json"; }

static const simdoc &document(int which)
{
    static simdoc made[3];
    simdoc &d = made[which];
    if (d.status >= 0)
        return d;
    std::ifstream in(docpath(SIMDOCS, DOCS[which]));
    std::string text;
    if (in >> d.status) {
        std::ostringstream rest;
        rest << in.rdbuf();
        text = rest.str();
    } else {
        runresult r = simulate(DOCS[which].args);
        d.status = r.status;
        text = r.out;
    }
    d.doc = json::parse(text, nullptr, false);
    return d;
}

static const simdoc &colsweep32() { return document(0); }
static const simdoc &colsweep4() { return document(1); }
static const simdoc &spin() { return document(2); }

static double derived(const simdoc &d, const char *key)
{
    return d.doc["programs"][0]["derived"][key]["median"].get<double>();
}

TEST(Simulated, ColsweepLevelOneMissesPerElement)
{
    ASSERT_EQ(colsweep32().status, 0) << colsweep32().doc;
    EXPECT_NEAR(derived(colsweep32(), "l1_dcm_per_element"), 1.126, 0.0005);
    EXPECT_EQ(colsweep32().doc["programs"][0]["derived"]["l1_dcm_per_element"]["verdict"], "expected");
}

// The matrix (8 MiB) is in a 32 MiB last level after the fill, which runs
// before the window: counted from start-up, the fill's misses alone would
// give about 0.008 per element.
TEST(Simulated, ColsweepWindowLeavesOutTheFill)
{
    ASSERT_EQ(colsweep32().status, 0) << colsweep32().doc;
    EXPECT_LT(derived(colsweep32(), "l3_dcm_per_element"), 0.001);
    EXPECT_EQ(colsweep32().doc["programs"][0]["derived"]["l3_dcm_per_element"]["verdict"], "expected");
}

// A 4 MiB last level holds the 64 KiB touched between two columns, not the
// matrix: one miss per line per pass.
TEST(Simulated, ColsweepSmallLastLevelMissesOncePerLine)
{
    ASSERT_EQ(colsweep4().status, 0) << colsweep4().doc;
    EXPECT_NEAR(derived(colsweep4(), "l3_dcm_per_element"), 0.125, 0.0005);
    // Below 16 MiB the model does not judge it.
    EXPECT_EQ(colsweep4().doc["programs"][0]["derived"]["l3_dcm_per_element"]["verdict"], "unjudged");
    EXPECT_EQ(colsweep4().doc["caches"], json::parse(R"({"L1": [32768, 8, 64], "LL": [4194304, 16, 64]})"));
}

TEST(Simulated, SpinInstructionsPerIteration)
{
    ASSERT_EQ(spin().status, 0) << spin().doc;
    EXPECT_NEAR(derived(spin(), "instructions_per_iteration"), 3.04, 0.005);
    EXPECT_EQ(spin().doc["programs"][0]["derived"]["instructions_per_iteration"]["verdict"], "expected");
}

// What the simulator does not count is null, and so is all that follows from it.
TEST(Simulated, TimeAndCyclesAreNull)
{
    ASSERT_EQ(colsweep32().status, 0) << colsweep32().doc;
    ASSERT_EQ(spin().status, 0) << spin().doc;
    struct nullcase {
        const json &doc;
        const char *section, *key;
    } cases[] = {{colsweep32().doc, "figures", "mflops"},      {colsweep32().doc, "derived", "ns_per_element"},
                 {spin().doc, "figures", "cycles"},            {spin().doc, "figures", "seconds"},
                 {spin().doc, "derived", "cycles_per_iteration"}, {spin().doc, "derived", "ghz"}};
    for (const nullcase &c : cases) {
        const json &f = c.doc["programs"][0][c.section][c.key];
        EXPECT_EQ(f["values"], json::parse("[null]")) << c.key;
        EXPECT_TRUE(f["median"].is_null()) << c.key;
        if (std::string(c.section) == "derived") {
            EXPECT_EQ(f["verdict"], "unjudged") << c.key;
        }
    }
    // The software operation count is the program's own, and every program
    // gains the window's instructions.
    EXPECT_EQ(colsweep32().doc["programs"][0]["figures"]["flops"]["median"], 41943040.0);
    for (const json *doc : {&colsweep32().doc, &spin().doc})
        EXPECT_GT((*doc)["programs"][0]["figures"]["instructions"]["median"].get<double>(), 1e6);
}

TEST(Simulated, DocumentSaysSimulatedAndOneRun)
{
    ASSERT_EQ(spin().status, 0) << spin().doc;
    EXPECT_EQ(spin().doc["simulated"], true);
    EXPECT_EQ(spin().doc["programs"][0]["runs_requested"], 1);
    EXPECT_EQ(spin().doc["programs"][0]["runs_completed"], 1);
    EXPECT_EQ(colsweep32().doc["caches"], json::parse(R"({"L1": [32768, 8, 64], "LL": [33554432, 16, 64]})"));
    // Without --cache: this machine's geometry, as valgrind accepts it.
    for (const char *level : {"L1", "LL"}) {
        const json &c = spin().doc["caches"][level];
        ASSERT_EQ(c.size(), 3u);
        long long size = c[0], ways = c[1], line = c[2];
        long long sets = size / (ways * line);
        EXPECT_EQ(sets * ways * line, size) << level;
        EXPECT_EQ(sets & (sets - 1), 0) << level << ": sets not a power of two";
    }
}

TEST(SimulatedTable, ShowsNotSimulatedAndTheGeometry)
{
    runresult r = simulate({"--cache", "LL=4194304,16,64", "spinprobe-small"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("simulated by callgrind, counting window only: L1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", LL 4194304,16,64"), std::string::npos) << r.out;
    for (const char *row : {"cycles ", "seconds ", "cycles_per_iteration ", "ghz "}) {
        size_t at = r.out.find(std::string("\n") + row);
        ASSERT_NE(at, std::string::npos) << row;
        std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find("not simulated"), std::string::npos) << line;
    }
    // The verdict claims only what was judged.
    EXPECT_NE(r.out.find("\nverdict: 2 figures judged, all expected; not judged, not simulated: spinprobe-small "
                         "cycles_per_iteration, ghz\n"),
              std::string::npos)
        << r.out;
}

// ---- usage and environment ---------------------------------------------------

struct usagecase {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

static void PrintTo(const usagecase &c, std::ostream *os) { *os << c.name; }

class SimulateUsage : public testing::TestWithParam<usagecase> {};

TEST_P(SimulateUsage, ExitsTwoWithMessageAndNothingOnStandardOutput)
{
    const usagecase &c = GetParam();
    std::vector<std::string> argv = {PAPIPROBES, "run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runresult r = runcmd(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: papiprobes run"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cache, SimulateUsage,
    testing::Values(
        usagecase{"units", {"--simulate", "--cache", "L1=32K,8,64"}, "three positive whole numbers"},
        usagecase{"twofields", {"--simulate", "--cache", "LL=33554432,16"}, "three positive whole numbers"},
        usagecase{"level", {"--simulate", "--cache", "L3=33554432,16,64"}, "expected L1=SIZE,WAYS,LINE"},
        usagecase{"notsimulable", {"--simulate", "--cache", "LL=37486592,11,64"},
                  "nearest it can is LL=37748736,18,64"},
        usagecase{"noargument", {"--simulate", "--cache"}, "needs an argument"},
        usagecase{"withoutsimulate", {"--cache", "L1=32768,8,64"}, "--cache goes with --simulate"}),
    [](const testing::TestParamInfo<usagecase> &i) { return std::string(i.param.name); });

TEST(SimulateEnvironment, WithoutValgrind)
{
    // The programs are found beside papiprobes; valgrind only on PATH.
    runresult r = runcmd({PAPIPROBES, "run", "--simulate", "spinprobe-small"}, {"PATH=/nonexistent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: --simulate needs valgrind: apt-get install valgrind\n");
}

TEST(SimulateEnvironment, LeavesNoFolderBehind)
{
    char tmp[] = "/tmp/simrun_tmp.XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    runresult r = runcmd({PAPIPROBES, "run", "--simulate", "spinprobe-small"}, {std::string("TMPDIR=") + tmp});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rmdir(tmp), 0) << "something was left in " << tmp;
}

TEST(SimulateEnvironment, StoppedRunLeavesNoFolderBehind)
{
    char tmp[] = "/tmp/simrun_tmp.XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", tmp, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(PAPIPROBES, PAPIPROBES, "run", "--simulate", "spinprobe", (char *)nullptr);
        _exit(127);
    }
    // Stop it once valgrind has written into the simulation's folder: the
    // run is then well under way.
    bool started = false;
    for (int i = 0; i < 2400 && !started; i++) {
        usleep(50000);
        DIR *d = opendir(tmp);
        for (dirent *e; d && (e = readdir(d));) {
            std::string name = e->d_name;
            if (name.rfind("papiprobes-sim.", 0) != 0)
                continue;
            DIR *sim = opendir((std::string(tmp) + "/" + name).c_str());
            for (dirent *f; sim && (f = readdir(sim));)
                started = started || f->d_name[0] != '.';
            if (sim)
                closedir(sim);
        }
        if (d)
            closedir(d);
    }
    EXPECT_TRUE(started) << "no simulation got under way in " << tmp;
    kill(pid, SIGINT);
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << ws;
    EXPECT_EQ(rmdir(tmp), 0) << "something was left in " << tmp;
}

TEST(SimulateEnvironment, FromAnInstall)
{
    char prefix[] = "/tmp/simrun_install.XXXXXX";
    ASSERT_NE(mkdtemp(prefix), nullptr);
    std::string p = prefix;
    ASSERT_EQ(system(("cmake --install " BUILD_DIR " --prefix " + p + " >/dev/null").c_str()), 0);
    runresult r = simulate({"-f", "json", "spinprobe-small"}, p + "/bin/papiprobes");
    system(("rm -rf " + p).c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    json prog = programof(r);
    EXPECT_EQ(prog["runs_completed"], 1);
    EXPECT_NEAR(prog["derived"]["instructions_per_iteration"]["median"].get<double>(), 3.04, 0.005);
}

// ---- what goes wrong under the simulator --------------------------------------

struct fakecase {
    const char *name;
    const char *script;  // the body of a valgrind stand-in; $log, $profile, $prog are set
    const char *message;
};

static void PrintTo(const fakecase &c, std::ostream *os) { *os << c.name; }

class FakeValgrind : public testing::TestWithParam<fakecase> {};

TEST_P(FakeValgrind, IsAFailureOfTheRun)
{
    char dir[] = "/tmp/simrun_fake.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string bin = dir;
    std::ofstream(bin + "/valgrind") << "#!/bin/sh\n"
                                        "for a; do case $a in --log-file=*) log=${a#--log-file=} ;;\n"
                                        "  --callgrind-out-file=*) profile=${a#--callgrind-out-file=} ;; esac\n"
                                        "  prog=$a; done\n"
                                     << GetParam().script << "\n";
    chmod((bin + "/valgrind").c_str(), 0755);
    runresult r = runcmd({PAPIPROBES, "run", "--simulate", "-f", "json", "spinprobe-small"},
                         {"PATH=" + bin + ":/usr/bin:/bin"});
    system(("rm -rf " + bin).c_str());
    EXPECT_EQ(r.status, 1) << r.err;
    json prog = programof(r);
    EXPECT_EQ(prog["runs_completed"], 0);
    ASSERT_TRUE(prog["failure"].is_object()) << prog;
    EXPECT_EQ(prog["failure"]["run"], 1);
    std::string message = prog["failure"]["message"];
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Simulate, FakeValgrind,
    testing::Values(
        // valgrind's own complaint goes to its log, and the program says nothing.
        fakecase{"valgrindfails", "echo '==9== Callgrind: cannot continue: bad line size' >\"$log\"; exit 1",
                 "==9== Callgrind: cannot continue: bad line size"},
        // The program ran, but not under the simulator: no profile.
        fakecase{"noprofile", "exec \"$prog\"", "no callgrind profile at "},
        // A profile without a window: collection was never switched on.
        fakecase{"nowindow",
                 "printf 'events: Ir D1mr D1mw ILmr DLmr DLmw\\nsummary: 0\\n' >\"$profile\"; exec \"$prog\"",
                 "saw no counting window"},
        // A count below zero is no count.
        fakecase{"negativecount",
                 "printf 'events: Ir D1mr D1mw ILmr DLmr DLmw\\nsummary: 3040431 4 0 0 -2 0\\n' >\"$profile\"; "
                 "exec \"$prog\"",
                 "gives a negative DLmr count"}),
    [](const testing::TestParamInfo<fakecase> &i) { return std::string(i.param.name); });

// On a terminal the progress line counts the seconds elapsed, during a
// simulated run too.
// The real valgrind runs the simulation, after a stand-in's 2.5 s of
// sleep, so that the count reaches 2 s on a machine of any speed.
TEST(SimulateProgress, ShowsSecondsElapsedOnATerminal)
{
    char dir[] = "/tmp/simrun_tty.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/out.json";
    const char *path = getenv("PATH");
    std::string realpath = path ? path : "/usr/bin:/bin";
    std::ofstream(std::string(dir) + "/valgrind") << "#!/bin/sh\nsleep 2.5\nPATH='" << realpath
                                                  << "' exec valgrind \"$@\"\n";
    chmod((std::string(dir) + "/valgrind").c_str(), 0755);
    std::string slowpath = std::string(dir) + ":" + realpath;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("PATH", slowpath.c_str(), 1);
        // Only standard error need be the terminal: the report may go to a file.
        freopen("/dev/null", "w", stdout);
        execl(PAPIPROBES, PAPIPROBES, "run", "--simulate", "-o", out.c_str(), "colsweep", (char *)nullptr);
        _exit(127);
    }
    std::string seen;
    char buf[256];
    ssize_t n;
    // The terminal ends with EIO once the child is gone.
    while ((n = read(master, buf, sizeof buf)) > 0)
        seen.append(buf, (size_t)n);
    close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    system((std::string("rm -rf ") + dir).c_str());
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << seen;
    EXPECT_NE(seen.find("\rcolsweep: run 1 of 1, 0 s elapsed\033[K"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\rcolsweep: run 1 of 1, simulating, 1 s elapsed\033[K"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\rcolsweep: run 1 of 1, simulating, 2 s elapsed\033[K"), std::string::npos) << seen;
}

int main(int argc, char **argv)
{
    // One document a call, so that no single test of CTest's takes the
    // minutes all of them take on a busy machine.
    if (argc == 4 && std::string(argv[1]) == "--make-document") {
        for (const docdef &d : DOCS)
            if (d.name == std::string(argv[2])) {
                mkdir(argv[3], 0755);
                unlink(docpath(argv[3], d).c_str());
                runresult r = simulate(d.args);
                std::ofstream(docpath(argv[3], d)) << r.status << "\n" << r.out;
                return r.status != 0;
            }
        fprintf(stderr, "no document named %s\n", argv[2]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
