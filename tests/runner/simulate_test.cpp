// Simulated runs, piece by piece: callgrind's profile, the figures taken
// from it, the command and its private folder.
#include "measure/simulated.h"
#include "machine/caches.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// The message of r's error, shown when a test fails; "" when r holds a value.
template <typename T> static std::string why(const result<T> &r) { return r ? "" : r.failure().message; }

// ---- the profile ------------------------------------------------------------

class Profile : public testing::Test {
protected:
    // Each test gets a fresh fixture object, so this names a file of that test's own. It stays
    // empty if SetUp fails before its last line.
    std::string path;
    void SetUp() override
    {
        // mkstemp overwrites the X's in place, so the template has to be a writable array and not
        // a literal. Only the unique name is wanted: the descriptor is closed at once and write()
        // opens the file again by path.
        char tmpl[] = "/tmp/simulate_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file, so readprofile sees the whole text. A second call replaces the first text.
    void write(const std::string &text) { std::ofstream(path) << text; }
};

// The summary and totals lines differ on purpose (Ir 154787941 against 154787932, ILmr 8 against
// 7), so the values expected below can only come from the summary.
TEST_F(Profile, ReadsTheSummaryByEventName)
{
    // The column order is callgrind's to choose, and trailing zeros are left out.
    write("version: 1\ncreator: callgrind-3.19.0\nevents: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw\n"
          "fn=(1) main\n16 3 1\nsummary: 154787941 41943051 20971533 8 23613444 1 8 2626584\n"
          "totals: 154787932 41943051 20971527 7 23613444 1 7 2626584\n");
    auto w = readprofile(path);
    ASSERT_TRUE(w) << why(w);
    EXPECT_EQ(w->ir, 154787941);
    EXPECT_EQ(w->d1mr, 23613444);
    EXPECT_EQ(w->d1mw, 1);
    EXPECT_EQ(w->ilmr, 8);
    EXPECT_EQ(w->dlmr, 2626584);
    // Nine events are named but the summary has eight numbers. The one left out belongs to the
    // last event, DLmw, and reads as 0.
    EXPECT_EQ(w->dlmw, 0);
}

TEST_F(Profile, OtherColumnOrder)
{
    // Six different values in the reverse of the usual order: a reader that went by position, or
    // swapped two events, would give another list than 1 to 6.
    write("events: DLmw DLmr ILmr D1mw D1mr Ir\nsummary: 6 5 4 3 2 1\n");
    auto w = readprofile(path);
    ASSERT_TRUE(w) << why(w);
    EXPECT_EQ((std::vector<long long>{w->ir, w->d1mr, w->d1mw, w->ilmr, w->dlmr, w->dlmw}),
              (std::vector<long long>{1, 2, 3, 4, 5, 6}));
}

// A whole profile and a part of the message it must be refused with. The name also becomes the
// last part of the test's name, so it has to be unique and made of letters, digits or underscores.
struct badprofile {
    const char *name;
    const char *text;
    const char *error;
};

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
static void PrintTo(const badprofile &c, std::ostream *os) { *os << c.name; }

// The temporary file comes from Profile, the parameter from WithParamInterface. TestWithParam
// would not do here, as it would bring in testing::Test a second time.
class BadProfile : public Profile, public testing::WithParamInterface<badprofile> {};

TEST_P(BadProfile, IsAnError)
{
    write(GetParam().text);
    // An accepted profile gives "", in which no expected text can be found, so wrongly accepting
    // one fails the test too.
    std::string error = why(readprofile(path));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// A summary may be shorter than the event list but not longer: two numbers for the single event Ir
// are refused. The sum cases go just past the largest long long, 9223372036854775807: l1sum adds 1
// to that very value, llsum adds 2^62 to 2^62 and gets 2^63, and lldatasum reaches
// 9223372036854776000 from DLmr and DLmw alone, with ILmr at 0.
INSTANTIATE_TEST_SUITE_P(
    Profile, BadProfile,
    testing::Values(badprofile{"empty", "", "no event summary"},
                    badprofile{"nosummary", "events: Ir D1mr D1mw ILmr DLmr DLmw\n", "no event summary"},
                    badprofile{"nocachesim", "events: Ir\nsummary: 3040431\n", "has no D1mr count"},
                    badprofile{"toolong", "events: Ir\nsummary: 1 2\n", "no event summary"},
                    badprofile{"garbage", "events: Ir D1mr D1mw ILmr DLmr DLmw\nsummary: 1 x\n", "malformed summary"},
                    badprofile{"negative", "events: Ir D1mr D1mw ILmr DLmr DLmw\nsummary: 3040431 0 -1 0 0 0\n",
                               "gives a negative D1mw count"},
                    badprofile{"toolarge", "events: Ir D1mr D1mw ILmr DLmr DLmw\nsummary: 1 99999999999999999999\n",
                               "malformed summary"},
                    // Each count fits, their sums do not.
                    badprofile{"l1sum", "events: Ir D1mr D1mw ILmr DLmr DLmw\nsummary: 1 9223372036854775807 1\n",
                               "too large to add up"},
                    badprofile{"llsum",
                               "events: Ir D1mr D1mw ILmr DLmr DLmw\n"
                               "summary: 1 0 0 4611686018427387904 4611686018427387904 0\n",
                               "too large to add up"},
                    badprofile{"lldatasum",
                               "events: Ir D1mr D1mw ILmr DLmr DLmw\n"
                               "summary: 1 0 0 0 9223372036854775000 1000\n",
                               "too large to add up"}),
    [](const testing::TestParamInfo<badprofile> &i) { return std::string(i.param.name); });

// l1_dcm adds D1mr and D1mw, l3_tcm adds ILmr, DLmr and DLmw, so both come to 9007199254740994.
// From 2^53 on doubles are two apart, so only even sums can be checked exactly here.
TEST_F(Profile, CountsNearTheLimitAddUpExactly)
{
    // 2^52 + 1 each: sums of 2^53 + 2 are still exact doubles.
    write("events: Ir D1mr D1mw ILmr DLmr DLmw\n"
          "summary: 1 4503599627370497 4503599627370497 4503599627370497 4503599627370497 0\n");
    auto w = readprofile(path);
    ASSERT_TRUE(w) << why(w);
    std::vector<simfigure> f = simulatedfigures({"l1_dcm", "l3_tcm"}, *w);
    EXPECT_EQ(f[0].value, 9007199254740994.0);
    EXPECT_EQ(f[1].value, 9007199254740994.0);
}

TEST(ProfileFile, MissingIsAnError)
{
    EXPECT_EQ(why(readprofile("/nonexistent/callgrind.out")), "no callgrind profile at /nonexistent/callgrind.out");
}

// ---- figures ------------------------------------------------------------------

static std::string text(const std::vector<simfigure> &f)
{
    // One string holds keys, values and order, so a single comparison checks all three. A figure
    // without a value shows as null, which keeps it apart from a count of 0.
    std::string s;
    for (const simfigure &x : f)
        s += x.key + "=" + (x.value ? std::to_string((long long)*x.value) : "null") + " ";
    return s;
}

// Figures come in the order asked for. flops is dropped and instructions is added at the end
// without being asked for. l1_dcm is 100 + 20 = 120, l3_dcm is 5 + 7 = 12, and l3_tcm also takes
// in the instruction misses: 3 + 5 + 7 = 15.
TEST(Figures, MissesFromTheWindowTimeNotSimulated)
{
    windowcounts w;
    w.ir = 1000;
    w.d1mr = 100;
    w.d1mw = 20;
    w.ilmr = 3;
    w.dlmr = 5;
    w.dlmw = 7;
    // colsweep's figures; the software flop count is the program's own.
    EXPECT_EQ(text(simulatedfigures({"flops", "l3_dcm", "mflops", "l1_dcm"}, w)),
              "l3_dcm=12 mflops=null l1_dcm=120 instructions=1000 ");
    // the spin probes'
    EXPECT_EQ(text(simulatedfigures({"cycles", "seconds", "l3_tcm"}, w)),
              "cycles=null seconds=null l3_tcm=15 instructions=1000 ");
}

// ---- the command and its folder ---------------------------------------------

TEST(Command, RunsCallgrindWithTheGeometryAndAPrivateFolder)
{
    // Size in bytes, ways and line size. The one L1 entry must turn up twice in the command, as
    // --I1 and as --D1.
    geometry g{{32768, 8, 64}, {4194304, 16, 64}};
    auto s = startsim("/usr/bin/valgrind", "/opt/p/lib/papiprobes/libpapisim.so", "/opt/p/bin/colsweep", g);
    ASSERT_TRUE(s) << why(s);
    struct stat st;
    ASSERT_EQ(stat(s->dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The program comes last because valgrind takes what follows it as the program's own
    // arguments. --collect-atstart=no keeps everything outside the window out of the counts,
    // --command-line-only=yes keeps a user's valgrindrc and VALGRIND_OPTS from changing the run,
    // and --vgdb=no spares the debugger's pipes.
    std::vector<std::string> want = {"/usr/bin/valgrind",
                                     "--command-line-only=yes",
                                     "--vgdb=no",
                                     "--tool=callgrind",
                                     "--cache-sim=yes",
                                     "--collect-atstart=no",
                                     "--I1=32768,8,64",
                                     "--D1=32768,8,64",
                                     "--LL=4194304,16,64",
                                     "--callgrind-out-file=" + s->dir + "/callgrind.out",
                                     "--log-file=" + s->dir + "/valgrind.log",
                                     "/opt/p/bin/colsweep"};
    EXPECT_EQ(s->argv, want);
    EXPECT_EQ(s->env, (std::vector<std::string>{"LD_PRELOAD=/opt/p/lib/papiprobes/libpapisim.so"}));

    // What valgrind leaves there goes with the folder.
    std::ofstream(s->dir + "/callgrind.out") << "events: Ir\n";
    std::ofstream(s->dir + "/valgrind.log") << "==1== Callgrind\n";
    // The log has to be read before endsim, which deletes it with the folder. The bare word
    // Callgrind is kept: it is not enough to be taken for the banner.
    EXPECT_EQ(simlog(*s), "==1== Callgrind\n");
    endsim(*s);
    EXPECT_NE(stat(s->dir.c_str(), &st), 0) << s->dir << " is left behind";
}

// Of valgrind's log only what it says about the run: no banner, no notes
// on the host's caches, no closing statistics.
TEST(Command, LogKeepsValgrindsMessages)
{
    auto s = startsim("valgrind", "/lib/x.so", "/bin/true", geometry{{32768, 8, 64}, {4194304, 16, 64}});
    ASSERT_TRUE(s) << why(s);
    std::ofstream(s->dir + "/valgrind.log")
        << "==7== Callgrind, a call-graph generating cache profiler\n"
           "==7== Command: /opt/p/bin/colsweep\n"
           "==7== Parent PID: 6\n"
           "==7== \n"
           "--7-- warning: L3 cache found, using its data for the LL simulation.\n"
           "==7== For interactive control, run 'callgrind_control -h'.\n"
           "==7== Process terminating with default action of signal 11 (SIGSEGV)\n"
           "==7==  Access not within mapped region at address 0x0\n"
           "==7== \n"
           "==7== Events    : Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw\n"
           "==7== Collected : 3040422 7 4 3 0 0 3\n";
    // Two of the eleven lines remain, in their order and with their ==7== prefix. Lines with
    // nothing after the prefix go as well.
    EXPECT_EQ(simlog(*s), "==7== Process terminating with default action of signal 11 (SIGSEGV)\n"
                          "==7==  Access not within mapped region at address 0x0\n");
    endsim(*s);
}

// In its file name options valgrind replaces %p by the process ID and reads %% as a plain percent
// sign. Unescaped, the profile and the log would go to a folder that does not exist.
TEST(Command, PercentInTheFolderIsNoValgrindPattern)
{
    char tmpl[] = "/tmp/sim%p.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("TMPDIR", tmpl, 1);
    auto s = startsim("valgrind", "/lib/x.so", "/bin/true", geometry{{32768, 8, 64}, {4194304, 16, 64}});
    // Unset before the first assertion that could end the test, so that later tests do not inherit
    // the folder.
    unsetenv("TMPDIR");
    ASSERT_TRUE(s) << why(s);
    EXPECT_EQ(s->dir.rfind(std::string(tmpl) + "/papiprobes-sim.", 0), 0u) << s->dir;
    // The pointer sum skips the fixed start of tmpl and leaves the six characters mkdtemp chose.
    // Only the options carry the doubled sign; s->dir keeps the real name.
    std::string escaped = std::string("/tmp/sim%%p.") + (tmpl + strlen("/tmp/sim%p."));
    auto log = std::find_if(s->argv.begin(), s->argv.end(),
                            [](const std::string &a) { return a.rfind("--log-file=", 0) == 0; });
    ASSERT_NE(log, s->argv.end());
    EXPECT_EQ(log->rfind("--log-file=" + escaped + "/", 0), 0u) << *log;
    endsim(*s);
    // rmdir removes only an empty folder, so this has to follow endsim.
    rmdir(tmpl);
}

// The dynamic loader splits LD_PRELOAD at spaces as well as colons and knows no escape for either,
// so such a path would be taken for two libraries. There is one path for each separator.
TEST(Command, LibraryPathThatPreloadCannotCarry)
{
    for (const char *lib : {"/opt/my probes/lib/papiprobes/libpapisim.so", "/opt/a:b/libpapisim.so"}) {
        std::string error = why(startsim("valgrind", lib, "/bin/true", geometry{}));
        EXPECT_NE(error.find("LD_PRELOAD cannot carry"), std::string::npos) << lib << ": " << error;
    }
}

TEST(Command, EmptyWindowIsAFailure)
{
    auto s = startsim("valgrind", "/lib/x.so", "/bin/true", geometry{{32768, 8, 64}, {4194304, 16, 64}});
    ASSERT_TRUE(s) << why(s);
    // With trailing zeros left out, a lone 0 means that all six counts are zero. The profile is
    // well formed, but nothing was collected.
    std::ofstream(s->dir + "/callgrind.out") << "events: Ir D1mr D1mw ILmr DLmr DLmw\nsummary: 0\n";
    std::string error = why(readwindow(*s));
    EXPECT_NE(error.find("saw no counting window"), std::string::npos) << error;
    endsim(*s);
}

// ---- finding things --------------------------------------------------------------

TEST(Find, LibraryInTheBuildTree)
{
    auto lib = findsimlib(BUILD_RUNNER_DIR);
    ASSERT_TRUE(lib);
    EXPECT_EQ(*lib, SIMLIB_BUILT);
    // A folder with no library to be found from it gives an empty result, not a path that fails
    // later.
    EXPECT_FALSE(findsimlib("/nonexistent/bin"));
}

// ---- the geometry simulated ---------------------------------------------------

TEST(SimGeometry, MachineAdjustedThenGivenLevels)
{
    // The machine's own geometry is adjusted because the number of sets must be a power of two.
    // For example 37486592,11,64 has 37486592 / (11 * 64) = 53248 sets, which is none, while
    // 37748736,18,64 has 32768.
    result<geometry> machine = readsysfs(SYSFS_CACHES);
    ASSERT_TRUE(machine) << why(machine);
    auto g = simgeometry({}, SYSFS_CACHES);
    ASSERT_TRUE(g) << why(g);
    EXPECT_EQ(g->l1, nearestaccepted(machine->l1));
    EXPECT_EQ(g->ll, nearestaccepted(machine->ll));

    // The flag tells the level: true is L1, false the last level. A level given this way is used
    // exactly as it stands, and the other still comes from the machine.
    cacheoption ll{false, {4194304, 16, 64}};
    g = simgeometry({ll}, SYSFS_CACHES);
    ASSERT_TRUE(g) << why(g);
    EXPECT_EQ(g->l1, nearestaccepted(machine->l1));
    EXPECT_EQ(g->ll, ll.c);

    // The last one given for a level counts.
    cacheoption l1{true, {65536, 4, 64}}, l1again{true, {16384, 4, 64}};
    // The LL option stands between the two for L1, so a later option must replace only its own
    // level.
    g = simgeometry({l1, ll, l1again}, SYSFS_CACHES);
    ASSERT_TRUE(g) << why(g);
    EXPECT_EQ(g->l1, l1again.c);
    EXPECT_EQ(g->ll, ll.c);
}

// One level is not enough when the machine cannot be read, since the other would have no source.
// With both given, the unreadable folder no longer matters.
TEST(SimGeometry, UnreadableMachineNeedsBothLevels)
{
    cacheoption l1{true, {32768, 8, 64}}, ll{false, {33554432, 16, 64}};
    auto g = simgeometry({l1}, "/nonexistent/cache");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.failure().message, "cannot read this machine's caches (cannot read /nonexistent/cache); give them with "
                                   "--cache L1=SIZE,WAYS,LINE --cache LL=SIZE,WAYS,LINE");
    // A usage error: run's --cache gives what cannot be read.
    EXPECT_EQ(g.failure().status, EXIT_USAGE);
    // LL comes first here: the flag decides the level, not the place in the list.
    g = simgeometry({ll, l1}, "/nonexistent/cache");
    ASSERT_TRUE(g) << why(g);
    EXPECT_EQ(g->l1, l1.c);
    EXPECT_EQ(g->ll, ll.c);
}
