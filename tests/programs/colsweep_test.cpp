// colsweep, run as users run it, with the PAPI stand-in preloaded.
// These cases also cover the harness: counter check, start, read, clock.
#include "runprog.h"

#include <gtest/gtest.h>
#include <papi.h>

#include <regex>

static const std::string NOCOUNTERS = "No hardware counters here, or PAPI not supported.\n";
static const std::string NOREPORT = "Could not write the report to standard output.\n";

// The full report for counts (L1, L3) and the rate text of line 3.
static std::string report(const std::string &l1, const std::string &l3, const std::string &rate)
{
    // The flop total is fixed text, because it does not come from a counter: 41943040 is 40 * 1024
    // * 1024. L3 is printed before L1, the reverse of the parameter order.
    return "Total software flops = 41943040.000000\n"
           "L3 data cache misses = " + l3 + "\n"
           "MFlop/s = " + rate + "\n"
           "L1 data cache misses = " + l1 + "\n";
}

// ---- counter check ----------------------------------------------------

struct countercase {
    // Becomes the end of the test's name, so googletest needs it unique within its list and made
    // of letters, digits and underscores.
    const char *name;
    std::vector<std::string> env;
    const char *lastcall;  // the last PAPI call the run may make
};

// googletest finds this overload through the parameter's type and prints the short name in
// messages instead of the struct's raw bytes.
static void PrintTo(const countercase &c, std::ostream *os) { *os << c.name; }

class CounterCheck : public testing::TestWithParam<countercase> {};

TEST_P(CounterCheck, FailsWithSharedMessageBeforeAnyRow)
{
    const countercase &c = GetParam();
    runresult r = runstub(COLSWEEP, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NOCOUNTERS);
    // Pins the wording's length, 49 characters and the newline, apart from the constant compared
    // above.
    EXPECT_EQ(r.err.size(), 50u);
    EXPECT_EQ(countlines(r.log, "malloc 8192"), 0) << "a row was allocated";
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back().rfind(c.lastcall, 0), 0u) << "PAPI called after the check: " << r.log.back();
    // No extra PAPI call may be logged: with the last call at position 3, counted from 0, the log
    // must hold exactly 4 PAPI lines.
    EXPECT_EQ(countlines(r.log, "PAPI_"), findline(r.log, c.lastcall) + 1);
}

// The program needs two counters at once, so one is as bad as none, and a negative count is an
// error code. initversion answers with a positive number other than PAPI_VER_CURRENT, which must
// also count as a failed init.
INSTANTIATE_TEST_SUITE_P(
    Colsweep, CounterCheck,
    testing::Values(countercase{"one", {"PAPISTUB_COUNTERS=1"}, "PAPI_num_cmp_hwctrs"},
                    countercase{"none", {"PAPISTUB_COUNTERS=0"}, "PAPI_num_cmp_hwctrs"},
                    countercase{"error", {"PAPISTUB_COUNTERS=-3"}, "PAPI_num_cmp_hwctrs"},
                    countercase{"initfails", {"PAPISTUB_INIT=-3"}, "PAPI_library_init"},
                    countercase{"initversion", {"PAPISTUB_INIT=0x05070000"}, "PAPI_library_init"}),
    [](const testing::TestParamInfo<countercase> &i) { return std::string(i.param.name); });

// Only perf_event is left to start, whatever else the build has; the
// disables all come before the library is up, and perf_event is the one
// asked for its counters.
struct componentcase {
    const char *name;
    std::string components;
    std::vector<std::string> bringup;  // the log up to the counter check
};

static void PrintTo(const componentcase &c, std::ostream *os) { *os << c.name; }

class Components : public testing::TestWithParam<componentcase> {};

TEST_P(Components, AllButPerfEventDisabledBeforeInit)
{
    const componentcase &c = GetParam();
    std::vector<std::string> env = {"PAPISTUB_CLOCK=1000000,1500000"};
    if (!c.components.empty())
        env.push_back("PAPISTUB_COMPONENTS=" + c.components);
    runresult r = runstub(COLSWEEP, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compares just as many lines as the case lists. The two counts below then rule out a further
    // disable or counter query later in the run.
    EXPECT_EQ(firstlines(r.log, c.bringup.size()), c.bringup);
    EXPECT_EQ(countlines(r.log, "PAPI_disable_component"),
              countlines(c.bringup, "PAPI_disable_component"));
    EXPECT_EQ(countlines(r.log, "PAPI_num_cmp_hwctrs"), 1);
}

// PAPI_library_init is given the version the program was built for and returns the same number on
// success, hence the same value on both sides of the arrow.
static const std::string INIT = "PAPI_library_init " + std::to_string(PAPI_VER_CURRENT) + " -> " +
                                std::to_string(PAPI_VER_CURRENT);

// In perfeventnotfirst the search ends at component 1, so component 2 is disabled without being
// asked for its name, and the counter query goes to index 1. In noperfevent nothing is disabled
// and index 0 is asked.
INSTANTIATE_TEST_SUITE_P(
    Colsweep, Components,
    testing::Values(
        componentcase{"thismachine", "", BRINGUP},
        componentcase{"perfeventalone", "perf_event",
                      {"PAPI_num_components -> 1", "PAPI_get_component_info 0 -> perf_event", INIT,
                       "PAPI_num_cmp_hwctrs 0 -> 4"}},
        componentcase{"perfeventnotfirst", "sde,perf_event,rocm_smi",
                      {"PAPI_num_components -> 3", "PAPI_get_component_info 0 -> sde",
                       "PAPI_get_component_info 1 -> perf_event", "PAPI_disable_component 0 -> 0",
                       "PAPI_disable_component 2 -> 0", INIT, "PAPI_num_cmp_hwctrs 1 -> 4"}},
        // Without the CPU component nothing is known to be spare.
        componentcase{"noperfevent", "perf_event_uncore,sysdetect",
                      {"PAPI_num_components -> 2", "PAPI_get_component_info 0 -> perf_event_uncore",
                       "PAPI_get_component_info 1 -> sysdetect", INIT, "PAPI_num_cmp_hwctrs 0 -> 3"}}),
    [](const testing::TestParamInfo<componentcase> &i) { return std::string(i.param.name); });

TEST(ColsweepCounters, ExactlyTwoCountersPass)
{
    runresult r = runstub(COLSWEEP, {"PAPISTUB_COUNTERS=2", "PAPISTUB_CLOCK=0,1000000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // 41.94304 million operations in one second; the nearest float prints as 41.943039. The counts
    // are 0 because no PAPISTUB_COUNTS is set.
    EXPECT_EQ(r.out, report("0", "0", "41.943039"));
}

// ---- start and read failures ------------------------------------------

struct stepcase {
    const char *name;
    std::string setting;
    // The whole of standard error, newline included.
    std::string message;
};

static void PrintTo(const stepcase &c, std::ostream *os) { *os << c.name; }

class StartFailure : public testing::TestWithParam<stepcase> {};

TEST_P(StartFailure, ReportsPapiTextAndNeverReads)
{
    const stepcase &c = GetParam();
    runresult r = runstub(COLSWEEP, {c.setting, "PAPISTUB_CLOCK=1000000,2000000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(countlines(r.log, "malloc 8192"), 1024);
    // t0 is taken before the start, even though the start then fails.
    int t0 = findline(r.log, "PAPI_get_virt_usec");
    // findline gives -1 for a missing line, which would satisfy the less-than check below, so
    // presence is asserted first.
    ASSERT_GE(t0, 0);
    EXPECT_LT(t0, findline(r.log, "PAPI_create_eventset"));
    EXPECT_EQ(countlines(r.log, "PAPI_get_virt_usec"), 1);
    EXPECT_EQ(findline(r.log, "PAPI_read"), -1);
    EXPECT_EQ(findline(r.log, "PAPI_reset"), -1);
}

// A result that PAPI has a text for is shown by that text; a positive one, or an unknown negative
// one such as -999, is shown by its number. Creating, adding and starting share one message
// prefix. An add result of 1 means that one of the two events went in before the failure, so a
// positive result is no success here.
INSTANTIATE_TEST_SUITE_P(
    Colsweep, StartFailure,
    testing::Values(
        stepcase{"addnegative", "PAPISTUB_ADD=-7",
                 "PAPI failed to start counters: Event does not exist\n"},
        stepcase{"addpartial", "PAPISTUB_ADD=1",
                 "PAPI failed to start counters: PAPI result code 1, which has no error text\n"},
        stepcase{"startnegative", "PAPISTUB_START=-8",
                 "PAPI failed to start counters: Event exists, but cannot be counted due to "
                 "hardware resource limits\n"},
        stepcase{"startpositive", "PAPISTUB_START=3",
                 "PAPI failed to start counters: PAPI result code 3, which has no error text\n"},
        stepcase{"createfails", "PAPISTUB_CREATE=-3",
                 "PAPI failed to start counters: A System/C library call failed\n"},
        stepcase{"unknownnegative", "PAPISTUB_START=-999",
                 "PAPI failed to start counters: PAPI result code -999, which has no error "
                 "text\n"}),
    [](const testing::TestParamInfo<stepcase> &i) { return std::string(i.param.name); });

class ReadFailure : public testing::TestWithParam<stepcase> {};

TEST_P(ReadFailure, ReportsPapiTextAndLeavesClockAlone)
{
    const stepcase &c = GetParam();
    runresult r = runstub(COLSWEEP, {c.setting, "PAPISTUB_CLOCK=1000000,2000000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    // The passes ran (the read was reached), and t1 was never taken.
    EXPECT_GE(findline(r.log, "PAPI_read"), 0);
    EXPECT_EQ(countlines(r.log, "PAPI_get_virt_usec"), 1);
    // The one clock reading lies before the start, which makes it t0.
    EXPECT_LT(findline(r.log, "PAPI_get_virt_usec"), findline(r.log, "PAPI_start"));
    EXPECT_EQ(findline(r.log, "PAPI_shutdown"), -1);
}

// The reset belongs to the read step: its failure has the same prefix as a failed PAPI_read, and
// the counts already read are not reported.
INSTANTIATE_TEST_SUITE_P(
    Colsweep, ReadFailure,
    testing::Values(stepcase{"readnegative", "PAPISTUB_READ=-3",
                             "PAPI failed to read counters: A System/C library call failed\n"},
                    stepcase{"readpositive", "PAPISTUB_READ=2",
                             "PAPI failed to read counters: PAPI result code 2, which has no "
                             "error text\n"},
                    stepcase{"resetfails", "PAPISTUB_RESET=-1",
                             "PAPI failed to read counters: Invalid argument\n"}),
    [](const testing::TestParamInfo<stepcase> &i) { return std::string(i.param.name); });

// ---- row allocation ---------------------------------------------------

class AllocationRefused : public testing::TestWithParam<int> {};

TEST_P(AllocationRefused, StopsAtTheRefusedRow)
{
    // Zero-based number of the allocation to refuse: for 5, rows 0 to 4 succeed and row 5 is
    // refused, which leaves 6 malloc lines in the log.
    int k = GetParam();
    runresult r = runstub(COLSWEEP, {"PAPISTUB_FAILMALLOC=" + std::to_string(k)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "malloc failed\n");
    EXPECT_EQ(countlines(r.log, "malloc 8192"), k + 1) << "a later row was requested";
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), "malloc 8192 " + std::to_string(k) + " -> null");
    // Rows are allocated before t0, so neither a clock reading nor an event set may exist yet.
    EXPECT_EQ(findline(r.log, "PAPI_get_virt_usec"), -1);
    EXPECT_EQ(findline(r.log, "PAPI_create_eventset"), -1);
    EXPECT_EQ(findline(r.log, "PAPI_start"), -1);
}

INSTANTIATE_TEST_SUITE_P(Colsweep, AllocationRefused, testing::Values(0, 5, 1023));

// ---- a complete run ---------------------------------------------------

TEST(ColsweepReport, FourLinesFromCountsAndClock)
{
    // 21474836480 is 5 * 2^32, so a count cut to 32 bits would print 0, and -5 shows that counts
    // are signed. The readings are half a second apart: 41.94304 / 0.5 is 83.88608, which as a
    // float prints 83.886078.
    runresult r = runstub(COLSWEEP, {"PAPISTUB_CLOCK=1000000,1500000",
                                     "PAPISTUB_COUNTS=21474836480,-5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // L1 count (values[0]) on line 4, L3 count (values[1]) on line 2.
    EXPECT_EQ(r.out, report("21474836480", "-5", "83.886078"));
}

// The rate is divided in single precision: at these readings a division in
// double precision changes the sixth decimal.
struct ratecase {
    const char *name;
    // The readings t0 and t1 in microseconds, separated by a comma.
    const char *clock;
    const char *rate;
};

static void PrintTo(const ratecase &c, std::ostream *os) { *os << c.name; }

class RateLine : public testing::TestWithParam<ratecase> {};

TEST_P(RateLine, SinglePrecisionQuotient)
{
    runresult r = runstub(COLSWEEP, {std::string("PAPISTUB_CLOCK=") + GetParam().clock,
                                     "PAPISTUB_COUNTS=1,2"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report("1", "2", GetParam().rate));
}

// threetenths and fromonesecond span the same 300000 microseconds yet differ, because 1.3 is
// rounded to a float before 1.0 is subtracted from it. Subtracting the integer readings first
// would give both the same rate.
INSTANTIATE_TEST_SUITE_P(
    Colsweep, RateLine,
    testing::Values(ratecase{"threetenths", "0,300000", "139.810120"},      // double: 139.810124
                    ratecase{"seventenths", "0,700000", "59.918629"},       // double: 59.918628
                    ratecase{"fromonesecond", "1000000,1300000", "139.810150"},  // double: 139.810152
                    ratecase{"onemicrosecond", "0,1", "41943040.000000"}),  // double: 41943039.046326
    [](const testing::TestParamInfo<ratecase> &i) { return std::string(i.param.name); });

TEST(ColsweepReport, EqualClockReadingsGiveInfiniteRate)
{
    // One reading serves both clock calls, so the elapsed time is 0. The floating-point division
    // gives infinity, and the run still ends as a success.
    runresult r = runstub(COLSWEEP, {"PAPISTUB_CLOCK=2500000", "PAPISTUB_COUNTS=7,8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report("7", "8", "inf"));
}

TEST(ColsweepReport, CallOrderAroundTheWindow)
{
    runresult r = runstub(COLSWEEP, {"PAPISTUB_CLOCK=1000000,1500000"});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> &log = r.log;
    int hw = findline(log, "PAPI_num_cmp_hwctrs");
    int row0 = findline(log, "malloc 8192 0 ");
    int row1023 = findline(log, "malloc 8192 1023 ");
    int t0 = findline(log, "PAPI_get_virt_usec");
    int add = findline(log, "PAPI_add_events");
    int start = findline(log, "PAPI_start");
    int read = findline(log, "PAPI_read");
    int reset = findline(log, "PAPI_reset");
    // With exactly two readings, the first one found is t0 and the last one is t1.
    ASSERT_EQ(countlines(log, "PAPI_get_virt_usec"), 2);
    int t1 = findlast(log, "PAPI_get_virt_usec");
    EXPECT_EQ(firstlines(log, BRINGUP.size()), BRINGUP) << "PAPI was not brought up first";
    EXPECT_EQ(hw + 1, (int)BRINGUP.size());
    int create = findline(log, "PAPI_create_eventset");
    ASSERT_GE(create, 0);
    // The line shows the handle on entry, the result and the handle given. PAPI wants PAPI_NULL,
    // -1, on entry; 7 is the set that the add below must name.
    EXPECT_EQ(log[create], "PAPI_create_eventset -1 -> 0 7") << "the handle given was not PAPI_NULL";
    EXPECT_LT(hw, row0);
    EXPECT_EQ(countlines(log, "malloc 8192"), 1024);
    EXPECT_LT(row1023, t0);
    EXPECT_LT(t0, add);
    // The order of the codes fixes the order of the counts: the first event fills values[0],
    // printed as L1, the second values[1], printed as L3.
    EXPECT_EQ(log[add], "PAPI_add_events 7 0x80000000,0x80000004 2 -> 0");
    EXPECT_LT(add, start);
    // Neighbouring positions mean that no logged call was made while the counters ran.
    EXPECT_EQ(start + 1, read) << "something ran in the window";
    EXPECT_LT(read, reset);
    EXPECT_EQ(reset + 1, t1);
    EXPECT_EQ(t1, (int)log.size() - 1) << "PAPI called after t1";
    EXPECT_EQ(findline(log, "PAPI_shutdown"), -1) << "colsweep leaves the counters running";
}

TEST(ColsweepReport, ArgumentsAreIgnored)
{
    // Fixed clock and counts make the runs comparable byte for byte, so a difference can come from
    // the arguments alone.
    std::vector<std::string> env = {"PAPISTUB_CLOCK=1000000,1250000", "PAPISTUB_COUNTS=11,22"};
    runresult plain = runstub(COLSWEEP, env);
    ASSERT_EQ(plain.status, 0);
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-x", "42", "extra"}, {""}}) {
        runresult r = runstub(COLSWEEP, env, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(r.log, plain.log);
    }
}

TEST(ColsweepReport, UnwritableReportIsAFailure)
{
    // Without line buffering the short report waits in the buffer, so the write error appears at
    // the flush, and its result has to reach the exit status.
    for (outmode mode : {OUT_DEVFULL, OUT_CLOSED}) {
        runresult r = runstub(COLSWEEP, {"PAPISTUB_CLOCK=1000000,1500000"}, {}, mode);
        EXPECT_EQ(r.status, 1) << "mode " << mode;
        EXPECT_EQ(r.err, NOREPORT) << "mode " << mode;
        // The failure comes after the whole measurement, not instead of it.
        EXPECT_EQ(countlines(r.log, "PAPI_get_virt_usec"), 2);
    }
    // Line-buffered, as on a terminal, every line is written and fails at
    // once, and the final flush has nothing left to fail on.
    runresult r = runlinebuffered(COLSWEEP, {"PAPISTUB_CLOCK=1000000,1500000"}, OUT_DEVFULL);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, NOREPORT);
}

// ---- real PAPI --------------------------------------------------------

// What the real PAPI offers here decides the one correct outcome: a
// complete report, or exactly one message and nothing else.
TEST(ColsweepRealPapi, TheOutcomePapiOffersHere)
{
    std::string offer;
    std::optional<outcome> want = realoutcome("colsweep", offer);
    // Without an expected outcome there is nothing to compare, so the test fails and shows what
    // PAPI offered.
    ASSERT_TRUE(want) << offer;
    runresult r = runreal(COLSWEEP);
    if (!want->report) {
        EXPECT_EQ(r.status, 1) << offer;
        EXPECT_EQ(r.out, "") << offer;
        EXPECT_EQ(r.err, want->err) << offer;
        return;
    }
    EXPECT_EQ(r.status, 0) << offer;
    EXPECT_EQ(r.err, "") << offer;
    // The match must cover the whole output, so an extra line fails. The counts depend on the
    // hardware, and inf is accepted because two real clock readings can be equal.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Total software flops = 41943040\\.000000\n"
                                                   "L3 data cache misses = -?[0-9]+\n"
                                                   "MFlop/s = ([0-9]+\\.[0-9]{6}|inf)\n"
                                                   "L1 data cache misses = -?[0-9]+\n")))
        << r.out;
}
