// spinprobe and spinprobe-small, run as users run them, with the PAPI
// stand-in preloaded. Most cases run on both builds: they share one source
// and must differ only in the warm-up and loop sizes.
#include "runprog.h"

#include <gtest/gtest.h>

#include <regex>

static const std::string NOCOUNTERS = "No hardware counters here, or PAPI not supported.\n";
static const std::string NOCYCLES = "No instruction counter? How lame.\n";
static const std::string NOREPORT = "Could not write the report to standard output.\n";

struct build {
    const char *name;
    const char *path;
    // The exact number of random draws the build must make before it reads the clock.
    long warmup;
    const char *program;  // the program's own name
};

static void PrintTo(const build &b, std::ostream *os) { *os << b.name; }

// The second entry is named small because googletest does not allow the hyphen of spinprobe-small
// in a test name.
static const build BUILDS[] = {{"spinprobe", SPINPROBE, 1000000, "spinprobe"},
                               {"small", SPINPROBE_SMALL, 10000, "spinprobe-small"}};

static std::string buildname(const testing::TestParamInfo<build> &i) { return i.param.name; }

class Spinprobe : public testing::TestWithParam<build> {};

TEST_P(Spinprobe, CounterCheckFailureNeverQueriesTheCycleEvent)
{
    for (const char *setting : {"PAPISTUB_COUNTERS=1", "PAPISTUB_COUNTERS=0", "PAPISTUB_COUNTERS=-3",
                                "PAPISTUB_INIT=-3"}) {
        runresult r = runstub(GetParam().path, {setting});
        EXPECT_EQ(r.status, 1) << setting;
        EXPECT_EQ(r.out, "") << setting;
        EXPECT_EQ(r.err, NOCOUNTERS) << setting;
        EXPECT_EQ(findline(r.log, "PAPI_query_event"), -1) << setting;
        // The range covers the whole log, so a single draw would show that the warm-up had begun.
        EXPECT_EQ(randdraws(r.log, 0, (int)r.log.size()), 0) << setting;
    }
}

TEST_P(Spinprobe, QueryFailureStopsBeforeTheWarmUp)
{
    // Any result other than 0 counts as a missing event, so the positive 1 must stop the program
    // just as -7 does.
    for (const char *setting : {"PAPISTUB_QUERY=-7", "PAPISTUB_QUERY=1"}) {
        runresult r = runstub(GetParam().path, {setting});
        EXPECT_EQ(r.status, 1) << setting;
        EXPECT_EQ(r.out, "") << setting;
        EXPECT_EQ(r.err, NOCYCLES) << setting;
        EXPECT_EQ(r.err.size(), 34u);
        // Positions count from 0, so the line after the start-up sequence has the position
        // BRINGUP.size().
        EXPECT_EQ(findline(r.log, "PAPI_query_event 0x8000003b"), (int)BRINGUP.size())
            << "cycle event not asked for right after the counter check";
        EXPECT_EQ(randdraws(r.log, 0, (int)r.log.size()), 0) << setting;
        EXPECT_EQ(findline(r.log, "PAPI_get_virt_usec"), -1) << setting;
        EXPECT_EQ(findline(r.log, "PAPI_create_eventset"), -1) << setting;
        EXPECT_EQ(findline(r.log, "PAPI_start"), -1) << setting;
    }
}

TEST_P(Spinprobe, StartFailureComesAfterTheWholeWarmUp)
{
    // The cycle event exists but the cache-miss event cannot be added.
    runresult r = runstub(GetParam().path, {"PAPISTUB_ADD=-8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "PAPI failed to start counters: Event exists, but cannot be counted due to "
                     "hardware resource limits\n");
    // Counts the draws logged before the events are added; a full count, 1000000 or 10000, shows
    // that the warm-up was complete by then.
    EXPECT_EQ(randdraws(r.log, 0, findline(r.log, "PAPI_add_events")), GetParam().warmup);
    EXPECT_EQ(findline(r.log, "PAPI_read"), -1);
    EXPECT_EQ(findline(r.log, "PAPI_shutdown"), -1);
}

TEST_P(Spinprobe, ReadFailureLeavesClockAndLibraryAlone)
{
    runresult r = runstub(GetParam().path, {"PAPISTUB_READ=-3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "PAPI failed to read counters: A System/C library call failed\n");
    // The one reading is t0; t1 is not taken once the read has failed.
    EXPECT_EQ(countlines(r.log, "PAPI_get_virt_usec"), 1);
    EXPECT_EQ(findline(r.log, "PAPI_shutdown"), -1);
}

TEST_P(Spinprobe, CompleteRun)
{
    // 4294967296123 is 1000 * 2^32 + 123, so a count cut to 32 bits would print 123, and
    // 2147483648 is one more than a signed 32-bit integer holds. The readings are 1500000
    // microseconds apart, which gives 1.500000 seconds.
    runresult r = runstub(GetParam().path,
                          {"PAPISTUB_CLOCK=250000,1750000", "PAPISTUB_COUNTS=4294967296123,2147483648"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Total CPU cycles = 4294967296123\n"
                     "Elapsed virtual seconds = 1.500000\n"
                     "L3 total cache misses = 2147483648\n");

    const std::vector<std::string> &log = r.log;
    int query = findline(log, "PAPI_query_event");
    int t0 = findline(log, "PAPI_get_virt_usec");
    int add = findline(log, "PAPI_add_events");
    int start = findline(log, "PAPI_start");
    int read = findline(log, "PAPI_read");
    int t1 = findlast(log, "PAPI_get_virt_usec");
    ASSERT_EQ(countlines(log, "PAPI_get_virt_usec"), 2);
    EXPECT_EQ(firstlines(log, BRINGUP.size()), BRINGUP);
    EXPECT_EQ(query, (int)BRINGUP.size());
    // Every warm-up draw lies between the query and t0, none after it.
    EXPECT_EQ(randdraws(log, query, t0), GetParam().warmup);
    // Draws after t0 would add the warm-up's time and cycles to the measurement.
    EXPECT_EQ(randdraws(log, t0, (int)log.size()), 0);
    EXPECT_LT(t0, add);
    // The cycle event comes first, so its count lands in the first value and is printed on the
    // first line; the cache misses follow in the second.
    EXPECT_EQ(log[add], "PAPI_add_events 7 0x8000003b,0x80000008 2 -> 0");
    EXPECT_EQ(start + 1, read) << "something ran in the window";
    EXPECT_LT(read, t1);
    // One shutdown, the last call, once the three lines were written.
    EXPECT_EQ(countlines(log, "PAPI_shutdown"), 1);
    // The shutdown line records how many bytes standard output held at that moment. Equality with
    // the final size proves that the report was flushed before the library was closed.
    EXPECT_EQ(log.back(), "PAPI_shutdown stdout " + std::to_string(r.out.size()));
}

TEST_P(Spinprobe, ArgumentsAreIgnored)
{
    std::vector<std::string> env = {"PAPISTUB_CLOCK=1000000,1250000", "PAPISTUB_COUNTS=11,22"};
    runresult plain = runstub(GetParam().path, env);
    runresult withargs = runstub(GetParam().path, env, {"--help", "-n", "5"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(withargs.status, 0);
    EXPECT_EQ(withargs.out, plain.out);
    EXPECT_EQ(withargs.err, plain.err);
    EXPECT_EQ(withargs.log, plain.log);
}

TEST_P(Spinprobe, UnwritableReportIsAFailure)
{
    for (outmode mode : {OUT_DEVFULL, OUT_CLOSED}) {
        runresult r = runstub(GetParam().path, {"PAPISTUB_CLOCK=0,1000000"}, {}, mode);
        EXPECT_EQ(r.status, 1) << "mode " << mode;
        EXPECT_EQ(r.err, NOREPORT) << "mode " << mode;
        EXPECT_EQ(countlines(r.log, "PAPI_get_virt_usec"), 2) << "mode " << mode;
        // Shutdown comes after a successful report, so a failed write must end the run without it.
        EXPECT_EQ(findline(r.log, "PAPI_shutdown"), -1) << "mode " << mode;
    }
    // Line-buffered, every line fails as it is written; the flush does not.
    runresult r = runlinebuffered(GetParam().path, {"PAPISTUB_CLOCK=0,1000000"}, OUT_DEVFULL);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, NOREPORT);
    EXPECT_EQ(findline(r.log, "PAPI_shutdown"), -1);
}

// What the real PAPI offers here decides the one correct outcome: a
// complete report, or exactly one message and nothing else.
TEST_P(Spinprobe, RealPapiTheOutcomePapiOffersHere)
{
    std::string offer;
    // The expected outcome is looked up under the program's own name, not the test's short one.
    std::optional<outcome> want = realoutcome(GetParam().program, offer);
    ASSERT_TRUE(want) << offer;
    runresult r = runreal(GetParam().path);
    if (!want->report) {
        EXPECT_EQ(r.status, 1) << offer;
        EXPECT_EQ(r.out, "") << offer;
        EXPECT_EQ(r.err, want->err) << offer;
        return;
    }
    EXPECT_EQ(r.status, 0) << offer;
    EXPECT_EQ(r.err, "") << offer;
    // The counts may have any value, but the time has no sign and no inf, since it is a difference
    // of two readings and not a quotient.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Total CPU cycles = -?[0-9]+\n"
                                                   "Elapsed virtual seconds = [0-9]+\\.[0-9]{6}\n"
                                                   "L3 total cache misses = -?[0-9]+\n")))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, Spinprobe, testing::ValuesIn(BUILDS), buildname);

// The elapsed-time line: single-precision clock readings and difference.
struct clockcase {
    const char *name;
    const char *clock;
    // The complete second line of the report, newline included.
    const char *line;
};

static void PrintTo(const clockcase &c, std::ostream *os) { *os << c.name; }

class SpinprobeClock : public testing::TestWithParam<clockcase> {};

TEST_P(SpinprobeClock, ElapsedLine)
{
    // The small build has a hundredth of the warm-up and shares the source, so it shows the same
    // rounding in less time. No counts are set, hence the zeros.
    runresult r = runstub(SPINPROBE_SMALL, {std::string("PAPISTUB_CLOCK=") + GetParam().clock});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Total CPU cycles = 0\n") + GetParam().line + "L3 total cache misses = 0\n");
}

// halfsecond and fromzero have the same difference from different starting points. In
// singleprecisiondifference, double precision would print 99.999997 instead of 100.000000.
// onemicrosecond is the smallest step that six decimals can show.
INSTANTIATE_TEST_SUITE_P(
    Spinprobe, SpinprobeClock,
    testing::Values(clockcase{"halfsecond", "250000,1750000", "Elapsed virtual seconds = 1.500000\n"},
                    clockcase{"fromzero", "0,1500000", "Elapsed virtual seconds = 1.500000\n"},
                    // Both round to the same float: the clock is held in single precision.
                    clockcase{"pastfloatprecision", "16777216,16777217", "Elapsed virtual seconds = 0.000000\n"},
                    // 100 - 0.000003 rounds to 100 in single precision.
                    clockcase{"singleprecisiondifference", "3,100000000",
                              "Elapsed virtual seconds = 100.000000\n"},
                    clockcase{"equal", "5000000,5000000", "Elapsed virtual seconds = 0.000000\n"},
                    clockcase{"onemicrosecond", "0,1", "Elapsed virtual seconds = 0.000001\n"}),
    [](const testing::TestParamInfo<clockcase> &i) { return std::string(i.param.name); });
