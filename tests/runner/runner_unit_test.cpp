// The runner's pure parts: statistics, reading reports, the model and its
// verdicts, hints, options and CSV quoting.
#include "measure/child.h"
#include "judge/drain.h"
#include "judge/throttled.h"
#include "judge/unitfaults.h"
#include "formats/formats.h"
#include "formats/page.h"
#include "measure/hints.h"
#include "judge/outlier.h"
#include "judge/unitfaults.h"
#include "machine/holders.h"
#include "judge/verdict.h"
#include "machine/machine.h"
#include "measure/measure.h"
#include "core/numbers.h"
#include "commands/runoptions.h"
#include "runargs.h"
#include "catalogue/programs.h"
#include "measure/progress.h"
#include "measure/programreport.h"
#include "core/stats.h"
#include "core/error.h"
#include "core/boundedread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

// Checks the runner in process, without starting a probe program: tables of named cases are fed to
// one function each, and the loop below a table compares the results, printing the case's name
// when they differ. Tests of verdicts and drain reasons build result records by hand, set or
// compute the marks on them, then pass them to the code that words them, so that code is tested on
// the stored marks. Where a test needs both, units are judged before throttling is, since the
// second step works on what the first found. A few tests do touch the system: they read files and
// devices, start small children or lay out a directory tree in /tmp. The tests share only
// constants and small builders, so they can run in any order.
static const figure NONE = std::nullopt;

// A value that is empty or false is still a value, and an error with no
// words still an error: what a returned "why" string could not tell.
// Context put before a message keeps the status the error was made with.
TEST(Error, ValueAndErrorAreNeverTakenForEachOther)
{
    // The explicit std::string() picks the value side of the result; the check that follows would
    // fail if emptiness were read as failure.
    result<std::string> empty{std::string()};
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    // The message is empty on purpose: only the kind of thing stored, not its text, may decide
    // ok(), and the status must still come through.
    result<std::string> silent{error{"", EXIT_USAGE}};
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.failure().status, EXIT_USAGE);
    // The truth of a result is whether it holds a value, not the value's own truth, so a stored 0
    // must read as true.
    result<int> zero{0};
    EXPECT_TRUE(zero);
    // An optional value: nothing found is not a failure.
    result<std::optional<int>> none{std::optional<int>()};
    // Two levels are told apart here: ok() asks whether the search worked, has_value() whether it
    // found something. A caller has to ask in that order.
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    result<std::optional<int>> failed{error{"cannot read x"}};
    ASSERT_FALSE(failed.ok());
    // The error above was made with a message alone, so this pins the status such an error gets by
    // default.
    EXPECT_EQ(failed.failure().status, EXIT_FAILED);

    // The inner call runs first and the outer puts its words in front of that, so the contexts
    // read from the outside in. The usage status set at the innermost error has to pass through
    // both.
    error e = within("merge: ", within("the list l: ", error{"cannot read", EXIT_USAGE}));
    EXPECT_EQ(e.message, "merge: the list l: cannot read");
    EXPECT_EQ(e.status, EXIT_USAGE);
}

// A file read to a bound stops one byte past it, whatever it is: a
// regular file longer than the bound, a device without end.
TEST(BoundedRead, StopsOneBytePastTheLimit)
{
    // The process number in the name keeps two runs of this test at the same time from writing and
    // deleting one another's file.
    std::string path = testing::TempDir() + "boundedread." + std::to_string(getpid());
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before it is opened for reading below.
    std::ofstream(path) << std::string(100000, 'x');
    // A failed ASSERT returns from the test at once, so the file is removed by a destructor and
    // not by a last statement that might be skipped.
    struct removed {
        std::string path;
        ~removed() { unlink(path.c_str()); }
    } cleanup{path};
    // The one byte past the limit is how a caller can tell too long from just fitting: with a
    // limit of 1000 the 100000 byte file gives 1001, while a limit of exactly 100000 gives 100000,
    // no more than the limit.
    struct readcase {
        std::string file;
        size_t limit, want;
    } cases[] = {{path, 1000, 1001}, {path, 200000, 100000}, {path, 100000, 100000}, {"/dev/zero", 300000, 300001}};
    for (const readcase &c : cases) {
        int fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.file;
        result<std::string> text = readupto(fd, c.limit);
        // Closed before the checks, since a failing ASSERT would leave the test with the
        // descriptor still open.
        close(fd);
        ASSERT_TRUE(text) << c.file << ": " << text.failure().message;
        // Stopping here, a reader that runs past its bound never reaches
        // the device, which it would read for ever.
        ASSERT_EQ(text->size(), c.want) << c.file << " to " << c.limit;
    }
}

// The expected figures are optional: NONE means that the summary must give no figure at all, which
// is not the same as giving 0.
struct statcase {
    const char *name;
    std::vector<figure> values;
    figure min, median, max, mean, cv;
};

TEST(Statistics, AgainstHandComputedValues)
{
    // The cv is the sample standard deviation, divided by n - 1, over the mean. It is missing for
    // fewer than two values and for a mean of 0, and it takes the sign of the mean, which is why
    // the negative huge case expects a negative one. In the huge cases the deviations are 0.1e308
    // each way, so the deviation is sqrt(2) * 0.1e308 over a mean of 1.6e308.
    const statcase cases[] = {
        {"none", {}, NONE, NONE, NONE, NONE, NONE},
        {"one run: no cv", {7}, 7, 7, 7, 7, NONE},
        // mean 3, deviations -1 and 1: sd sqrt(2), cv sqrt(2)/3
        {"two", {2, 4}, 2, 3, 4, 3, std::sqrt(2.0) / 3},
        // sorted 1 2 4 9: median (2 + 4) / 2; mean 4; squares 9 4 0 25 over 3
        {"even count", {9, 1, 4, 2}, 1, 3, 9, 4, std::sqrt(38.0 / 3) / 4},
        // sorted 10 20 60: mean 30; squares 400 100 900 over 2: sd 26.4575
        {"odd count, unsorted", {60, 10, 20}, 10, 20, 60, 30, std::sqrt(700.0) / 30},
        {"zero mean: no cv", {-1, 1}, -1, 0, 1, 0, NONE},
        {"nulls left out", {NONE, 5, NONE, 7}, 5, 6, 7, 6, std::sqrt(2.0) / 6},
        {"all null", {NONE, NONE}, NONE, NONE, NONE, NONE, NONE},
        {"equal values", {3, 3, 3}, 3, 3, 3, 3, 0.0},
        // Near the largest double, a + b overflows: no figure may turn inf.
        {"huge", {1.5e308, 1.7e308}, 1.5e308, 1.6e308, 1.7e308, 1.6e308, std::sqrt(2.0) * 0.1 / 1.6},
        {"huge, negative", {-1.7e308, -1.5e308}, -1.7e308, -1.6e308, -1.5e308, -1.6e308, -std::sqrt(2.0) * 0.1 / 1.6},
        // and here b - a does
        {"huge, opposite signs", {-1.7e308, 1.7e308}, -1.7e308, 0, 1.7e308, 0, NONE},
    };
    for (const statcase &c : cases) {
        stats s = summarize(c.values);
        // Presence is compared first, and the ASSERT leaves only this lambda when it differs, so
        // neither side is dereferenced empty and the other figures of the case are still checked.
        auto same = [&](const char *what, figure got, figure want) {
            ASSERT_EQ(got.has_value(), want.has_value()) << c.name << ": " << what;
            if (want) {
                // The tolerance is relative, so it also suits values near 1e308. For a wanted 0 it
                // shrinks to 0 and the figure must match exactly, as the mean of -1 and 1 does.
                EXPECT_NEAR(*got, *want, 1e-12 * std::fabs(*want)) << c.name << ": " << what;
            }
        };
        same("min", s.min, c.min);
        same("median", s.median, c.median);
        same("max", s.max, c.max);
        same("mean", s.mean, c.mean);
        same("cv", s.cv, c.cv);
        // The median needs sorted values, but the summary must hand back the values as they came,
        // nulls included: 60, 10, 20 stays in that order.
        EXPECT_EQ(s.values, c.values) << c.name << ": values in run order";
    }
}

// The name must be one the catalogue knows, as the lookup's result is dereferenced without a
// check.
static const programdef &def(const std::string &name) { return *findprogramdef(name); }

// A complete report of four lines in the order the definition asks for. The cases below cut its
// last line, append to it or replace its rate, so a change of its text or numbers must be carried
// into them.
static const std::string SWEEP = "Total software flops = 41943040.000000\n"
                                 "L3 data cache misses = 4\n"
                                 "MFlop/s = 83.886078\n"
                                 "L1 data cache misses = 20971520\n";

// One report text for one program, with the whole error message expected, so a change of wording
// in the reader shows here.
struct reportcase {
    const char *name;
    const char *program;
    std::string out;
    std::string error;  // empty: read
};

TEST(Report, ReadAgainstTheFixedLines)
{
    const reportcase cases[] = {
        {"complete sweep", "colsweep", SWEEP, ""},
        {"last newline missing", "spinprobe", "Total CPU cycles = 5\nElapsed virtual seconds = 0.5\nL3 total cache misses = 1", ""},
        {"empty", "colsweep", "", "incomplete report: 0 of 4 lines"},
        {"short", "spinprobe", "Total CPU cycles = 5\n", "incomplete report: 1 of 3 lines"},
        {"last line missing", "colsweep", SWEEP.substr(0, SWEEP.rfind("L1 ")), "incomplete report: 3 of 4 lines"},
        {"stray line first", "spinprobe", "hello\nTotal CPU cycles = 5\n", "unexpected report line 1: hello"},
        {"stray line after", "colsweep", SWEEP + "extra = 1\n", "unexpected report line 5: extra = 1"},
        {"wrong label", "colsweep", "Total software flops = 1\nL2 data cache misses is 4\n",
         "unexpected report line 2: L2 data cache misses is 4"},
        {"lines swapped", "spinprobe", "Elapsed virtual seconds = 0.5\nTotal CPU cycles = 5\nL3 total cache misses = 1\n",
         "unexpected report line 1: Elapsed virtual seconds = 0.5"},
        {"not a number", "spinprobe", "Total CPU cycles = 5x\n", "unexpected report line 1: Total CPU cycles = 5x"},
        {"no value", "spinprobe", "Total CPU cycles = \n", "unexpected report line 1: Total CPU cycles = "},
        {"blank line", "spinprobe", "\n", "unexpected report line 1: "},
        {"German decimal comma", "spinprobe", "Total CPU cycles = 5\nElapsed virtual seconds = 0,5\n",
         "unexpected report line 2: Elapsed virtual seconds = 0,5"},
        // A count below zero is no count at all.
        {"negative miss count", "colsweep",
         "Total software flops = 41943040.000000\nL3 data cache misses = -5\nMFlop/s = 83.886078\n"
         "L1 data cache misses = 20971520\n",
         "impossible figure on report line 2: L3 data cache misses = -5 (a count cannot be negative)"},
        {"negative cycle count", "spinprobe", "Total CPU cycles = -1e9\nElapsed virtual seconds = 0.5\n"
         "L3 total cache misses = 1\n",
         "impossible figure on report line 1: Total CPU cycles = -1e9 (a count cannot be negative)"},
        {"negative last count", "spinprobe", "Total CPU cycles = 5\nElapsed virtual seconds = 0.5\n"
         "L3 total cache misses = -1\n",
         "impossible figure on report line 3: L3 total cache misses = -1 (a count cannot be negative)"},
        {"zero counts", "spinprobe", "Total CPU cycles = 0\nElapsed virtual seconds = 0.5\nL3 total cache misses = 0\n", ""},
        // Only counts: a time or a rate below zero is read, and judged
        // (its clock outside the model's range), not a failed run.
        {"negative elapsed time", "spinprobe",
         "Total CPU cycles = 5\nElapsed virtual seconds = -0.5\nL3 total cache misses = 1\n", ""},
        {"negative rate", "colsweep",
         "Total software flops = 41943040.000000\nL3 data cache misses = 5\nMFlop/s = -83.886078\n"
         "L1 data cache misses = 20971520\n", ""},
    };
    for (const reportcase &c : cases) {
        result<figureset> f = readreport(def(c.program), c.out);
        // Being read and having an error are checked against each other first, so a report wrongly
        // accepted fails here even though the message comparison below is then skipped.
        EXPECT_EQ(f.ok(), c.error.empty()) << c.name;
        if (f) {
            // A report that was read must give one figure for each line of the program's
            // definition, so a null figure still takes its place.
            EXPECT_EQ(f->size(), def(c.program).report.size()) << c.name;
        } else {
            EXPECT_EQ(f.failure().message, c.error) << c.name;
        }
    }
}

TEST(Report, FiguresByKeyAndAnInfiniteRateAsNull)
{
    result<figureset> read = readreport(def("colsweep"), SWEEP);
    ASSERT_TRUE(read);
    // Copied out so that the figures can be looked up with the brackets, which a const result
    // would not allow.
    figureset f = *read;
    EXPECT_EQ(f["flops"], 41943040.0);
    EXPECT_EQ(f["l3_dcm"], 4.0);
    EXPECT_EQ(f["mflops"], 83.886078);
    EXPECT_EQ(f["l1_dcm"], 20971520.0);

    std::string inf = SWEEP;
    // The 9 is the length of 83.886078, so exactly the number is swapped for inf and the label and
    // line break stay.
    inf.replace(inf.find("83.886078"), 9, "inf");
    read = readreport(def("colsweep"), inf);
    ASSERT_TRUE(read) << read.failure().message;
    // An infinite rate does not fail the report. The key has to be there still, which at() insists
    // on, with no value behind it.
    EXPECT_FALSE(read->at("mflops").has_value());
}

// The range is given as whether it is judged at all, its low bound and its high bound; a bound of
// NONE leaves that side open.
struct judgecase {
    const char *name;
    range r;
    figure median;
    verdict want;
};

TEST(Model, Verdicts)
{
    // Both bounds belong to the range: 0.9 and 2.5 are expected, 0.89 and 2.6 are outside. A range
    // that is not judged, or a median that is missing, gives unjudged whatever the other one says.
    const judgecase cases[] = {
        {"inside", {true, 0.9, 2.5}, 1.0, verdict::expected},
        {"on the low bound", {true, 0.9, 2.5}, 0.9, verdict::expected},
        {"on the high bound", {true, 0.9, 2.5}, 2.5, verdict::expected},
        {"below", {true, 0.9, 2.5}, 0.89, verdict::outside},
        {"above", {true, 0.9, 2.5}, 2.6, verdict::outside},
        {"at most, under", {true, NONE, 0.05}, 0.0, verdict::expected},
        {"at most, over", {true, NONE, 0.05}, 0.06, verdict::outside},
        {"not judged", {false, NONE, NONE}, 1e9, verdict::unjudged},
        {"no median", {true, 0.9, 2.5}, NONE, verdict::unjudged},
    };
    for (const judgecase &c : cases)
        EXPECT_EQ(judge(c.r, c.median), c.want) << c.name;
}

// Walks the program's derived figures for the key and returns a reference into the catalogue's own
// definition, so that its compute and expect functions can be called on their own.
static const deriveddef &derived(const std::string &program, const std::string &key)
{
    for (const deriveddef &d : def(program).derived)
        if (d.key == key)
            return d;
    // A key that is misspelt or was renamed ends the test with its name, instead of going on with
    // a reference to nothing.
    throw std::runtime_error("no derived figure " + key);
}

TEST(Model, DerivedFigures)
{
    // The numbers are chosen for 20971520 elements: 31457280 misses are 1.5 for each element and
    // 1048576 are 0.05.
    figureset sweep = {{"flops", 41943040.0}, {"l3_dcm", 1048576.0}, {"mflops", 83.886078}, {"l1_dcm", 31457280.0}};
    EXPECT_DOUBLE_EQ(*derived("colsweep", "l1_dcm_per_element").compute(sweep), 1.5);
    EXPECT_DOUBLE_EQ(*derived("colsweep", "l3_dcm_per_element").compute(sweep), 0.05);
    // 41.94304 Mflop at 83.886078 Mflop/s is 0.5 s over 20971520 elements.
    EXPECT_NEAR(*derived("colsweep", "ns_per_element").compute(sweep), 0.5 / 20971520 * 1e9, 1e-5);
    // A figure computed from a null input has to be null itself, not 0 or infinite.
    sweep["mflops"] = NONE;
    EXPECT_FALSE(derived("colsweep", "ns_per_element").compute(sweep).has_value());

    // The same counts serve both programs: 2e9 cycles are 2 per iteration over 1e9 iterations, and
    // 2000 over the 1e6 of the small one. Over 0.5 s they are 4e9 cycles a second, so 4 GHz.
    figureset spin = {{"cycles", 2e9}, {"seconds", 0.5}, {"l3_tcm", 1000.0}};
    EXPECT_DOUBLE_EQ(*derived("spinprobe", "cycles_per_iteration").compute(spin), 2.0);
    EXPECT_DOUBLE_EQ(*derived("spinprobe-small", "cycles_per_iteration").compute(spin), 2000.0);
    EXPECT_DOUBLE_EQ(*derived("spinprobe", "ghz").compute(spin), 4.0);
    EXPECT_DOUBLE_EQ(*derived("spinprobe", "l3_tcm_per_iteration").compute(spin), 1e-6);
    // A clock that did not advance gives no frequency.
    spin["seconds"] = 0.0;
    EXPECT_FALSE(derived("spinprobe", "ghz").compute(spin).has_value());
}

TEST(Model, RangesFollowTheMachine)
{
    // A machine is given here as the size of its last cache in bytes and its highest clock in GHz,
    // either of which may be unknown.
    machine small{8.0 * 1024 * 1024, NONE}, big{36608.0 * 1024, NONE}, none{NONE, NONE};
    machine exactly16{16.0 * 1024 * 1024, NONE}, under16{16.0 * 1024 * 1024 - 1024, NONE};
    // The sweep's L3 misses are judged only from 16 MiB upward. An unknown size counts like one
    // too small, and 1 KiB less than 16 MiB is already not judged.
    EXPECT_FALSE(derived("colsweep", "l3_dcm_per_element").expect(small).judged);
    EXPECT_FALSE(derived("colsweep", "l3_dcm_per_element").expect(none).judged);
    EXPECT_FALSE(derived("colsweep", "l3_dcm_per_element").expect(under16).judged);
    EXPECT_TRUE(derived("colsweep", "l3_dcm_per_element").expect(exactly16).judged) << "16 MiB or more";
    range r = derived("colsweep", "l3_dcm_per_element").expect(big);
    EXPECT_TRUE(r.judged);
    // "at most 0.05" of a count: from 0, so a negative figure is outside.
    EXPECT_EQ(r.low, 0.0);
    EXPECT_EQ(r.high, 0.05);
    EXPECT_EQ(judge(r, -0.01), verdict::outside);
    // The probe's range does not need the cache size: it holds for a machine of which nothing is
    // known.
    r = derived("spinprobe", "l3_tcm_per_iteration").expect(none);
    EXPECT_EQ(r.low, 0.0);
    EXPECT_EQ(r.high, 0.001);
    EXPECT_EQ(judge(r, -1e-6), verdict::outside);
    // Time per element has no range in the model even on the big machine, so it can only be found
    // at fault by comparison with other units or hosts.
    EXPECT_FALSE(derived("colsweep", "ns_per_element").expect(big).judged);

    // Without a known highest clock the fixed range of 0.3 to 7 GHz is used.
    r = derived("spinprobe", "ghz").expect(none);
    EXPECT_EQ(r.low, 0.3);
    EXPECT_EQ(r.high, 7.0);
    // A known clock tightens the high bound to 1.05 times itself: 3.0 GHz gives 3.15.
    r = derived("spinprobe", "ghz").expect(machine{NONE, 3.0});
    EXPECT_DOUBLE_EQ(*r.high, 3.15);
    // The bound is the smaller of the two: 1.05 x 8 GHz would be 8.4, so 7 stays.
    r = derived("spinprobe", "ghz").expect(machine{NONE, 8.0});
    EXPECT_EQ(r.high, 7.0);
    // 1.05 x 5 GHz is below 7 GHz, so it is the bound.
    r = derived("spinprobe", "ghz").expect(machine{NONE, 5.0});
    EXPECT_DOUBLE_EQ(*r.high, 5.25);
}

TEST(Model, SimulatedInstructionsPerIterationFollowTheLoop)
{
    // Searched by hand, since derived() looks only through the figures of real runs and this one
    // belongs to the simulated runs.
    const deriveddef *d = nullptr;
    for (const deriveddef &x : def("spinprobe-small").simderived)
        if (x.key == "instructions_per_iteration")
            d = &x;
    ASSERT_NE(d, nullptr);
    // As measured: 100^3 iterations; a loop of 99 or 101 a side, or one
    // instruction more per iteration, is another loop.
    const struct {
        // Over 1e6 iterations the good count is about 3.04 each. A side of 99 makes 970299
        // iterations and one of 101 makes 1030301, about 3 % fewer or more, so the counts 2951000
        // and 3132000 pin the range to less than 3 % either way. One instruction more gives 4.04.
        double instructions;
        verdict want;
    } cases[] = {{3040431, verdict::expected}, {2951000, verdict::outside},
                 {3132000, verdict::outside}, {4040431, verdict::outside}};
    for (const auto &c : cases) {
        std::optional<double> v = d->compute({{"instructions", c.instructions}});
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(judge(d->expect(machine{}), v), c.want) << c.instructions;
    }
}

TEST(Model, SummaryOfRunsJudgesTheMedian)
{
    // Per-run values 1.0, 3.5, 1.2: one run outside, the median inside.
    std::vector<figureset> runs;
    // Divided by the program's 1e9 iterations, these cycles give the per-run values named above.
    for (double cycles : {1e9, 3.5e9, 1.2e9})
        runs.push_back({{"cycles", cycles}, {"seconds", 0.5}, {"l3_tcm", 0.0}});
    programresult r;
    summarizeruns(def("spinprobe"), runs, machine{}, r);
    EXPECT_EQ(r.completed, 3);
    ASSERT_EQ(r.derived[0].first, "cycles_per_iteration");
    const derivedresult &d = r.derived[0].second;
    // The per-run values stay in run order, while the median is taken from them sorted.
    EXPECT_EQ(d.values, (std::vector<figure>{1.0, 3.5, 1.2}));
    // The mean would be 1.9, so this also shows that it is the median that is stored and judged.
    EXPECT_EQ(d.median, 1.2);
    EXPECT_EQ(d.judged, verdict::expected);
    runresults all;
    all.programs = {r};
    // The exit status is read from the marks stored in the results, so the test can change a mark
    // by hand and ask again without judging anew.
    EXPECT_EQ(exitstatusof(all), 0);
    all.programs[0].derived[0].second.judged = verdict::outside;
    EXPECT_EQ(exitstatusof(all), 4);
    // A failure with no details at all must count: its presence decides, not its message or
    // reason.
    all.programs[0].failed = failure{};
    EXPECT_EQ(exitstatusof(all), 1) << "a failure outweighs a figure outside";
}

// The facts are whether the machine has a PMU, the paranoid setting if it could be read, and
// whether the user is root.
struct hintcase {
    const char *name;
    std::string err;
    countingfacts facts;
    const char *want;  // a phrase of the hint; null: no hint
};

TEST(Hints, OneLineForEachCause)
{
    const std::string start = "PAPI failed to start counters: Event does not exist\n";
    // The causes are tried in a fixed order. A missing PMU comes first, then a setting above 2 for
    // a user who is not root, and what is left is sent to papi_avail, as is a setting that could
    // not be read. The message must begin a line of the error text, though other lines may stand
    // before it; text that is not about counting gets no hint, even on a machine without a PMU.
    const hintcase cases[] = {
        {"no PMU", start, {false, 2, false}, "no hardware PMU"},
        {"no PMU outweighs paranoia", start, {false, 4, false}, "no hardware PMU"},
        {"paranoid", start, {true, 3, false}, "kernel.perf_event_paranoid is 3"},
        {"paranoid, but root", start, {true, 3, true}, "papi_avail"},
        {"paranoid 2 is enough", start, {true, 2, false}, "papi_avail"},
        {"setting unknown", start, {true, NONE, false}, "papi_avail"},
        {"no counters", "No hardware counters here, or PAPI not supported.\n", {false, 2, false}, "no hardware PMU"},
        {"no cycle event", "No instruction counter? How lame.\n", {true, 2, false}, "papi_avail"},
        {"read failure", "PAPI failed to read counters: A System/C library call failed\n", {true, 3, false},
         "perf_event_paranoid"},
        {"after a library's lines", "Failed to open drm root directory\nException caught: rsmi_init.\n" + start,
         {false, 2, false}, "no hardware PMU"},
        {"not about counting", "malloc failed\n", {false, 2, false}, nullptr},
        {"nothing said", "", {false, 2, false}, nullptr},
        {"message inside a line", "note: PAPI failed to start counters: x\n", {false, 2, false}, nullptr},
    };
    for (const hintcase &c : cases) {
        std::optional<std::string> h = hintfor(c.err, c.facts);
        // Ends the test when a hint is missing or not wanted, so the phrase below is never
        // searched for with a null pointer.
        ASSERT_EQ(h.has_value(), c.want != nullptr) << c.name;
        if (h) {
            EXPECT_NE(h->find(c.want), std::string::npos) << c.name << ": " << *h;
            // Checks that the hint holds no line break, so that it can be printed as a single
            // line.
            EXPECT_EQ(h->find('\n'), std::string::npos) << c.name << ": one line";
        }
    }
    // Without a PMU: how a virtual machine gets one from its host, and the
    // simulator otherwise.
    std::string nopmu = hintfor(start, {false, 2, false}).value_or("");
    for (const char *advice : {"KVM/QEMU -cpu host,pmu=on", "libvirt <pmu state='on'/>",
                               "VMware \"Virtualize CPU performance counters\"", "papiprobes run --simulate"})
        EXPECT_NE(nopmu.find(advice), std::string::npos) << advice << " in: " << nopmu;
}

// The drain reason names the first program at fault in the order run, its
// kind in the first 20 characters, as one printable line that scontrol
// stores as given; a missing PMU only where nothing else is at fault.
TEST(Drain, ReasonWordsTheFirstFault)
{
    // Builds a program that completed its one run without fault; the records below start from it
    // and change only what their case needs.
    auto program = [](const std::string &name) {
        programresult p;
        p.program = name;
        p.requested = p.completed = 1;
        return p;
    };
    programresult sound = program("colsweep");
    derivedresult l1;
    l1.median = 3.25;
    l1.low = 0.9;
    l1.high = 2.5;
    // The median of 3.25 lies above the high bound, yet the mark says expected and no reason may
    // come of it. This shows that the drain reason goes by the stored verdict and does not judge
    // the numbers again.
    l1.judged = verdict::expected;
    sound.derived = {{"l1_dcm_per_element", l1}};
    programresult outside = sound;
    outside.derived[0].second.judged = verdict::outside;
    // Only a low bound is set, so the reason has to word the range as at least 1 and not as a
    // span.
    programresult above = program("spinprobe-small");
    derivedresult ipc;
    ipc.median = 0.5;
    ipc.low = 1;
    ipc.judged = verdict::outside;
    above.derived = {{"cycles_per_iteration", ipc}};
    // Builds a program that failed its only run. The reason code decides between the kinds nopmu
    // and fail, and a CPU is given only where the failure is one unit's.
    auto failed = [&](const std::string &name, const std::string &message, bool nopmu,
                      std::optional<int> cpu = std::nullopt) {
        programresult p = program(name);
        p.completed = 0;
        p.failed = failure{1, 1, std::nullopt, message, std::nullopt, cpu, nopmu ? "no_pmu" : "exit_status"};
        return p;
    };
    // Off its reference: the center is 1.2, the range 1.1 to 1.3, from 40 hosts.
    programresult offref = sound;
    offref.derived[0].second.judged = verdict::outside;
    offref.derived[0].second.median = 1.5;
    offref.derived[0].second.ref = reference{1.2, 1.1, 1.3, 40};
    // Both ranges are in the record, so this mark alone tells the wording which of them was
    // missed. The next record has the same reference but the other mark, and must name the model's
    // range.
    offref.derived[0].second.missedrange = missed::reference;
    // Outside the model, with a reference beside it that was not the range missed.
    programresult offmodel = offref;
    offmodel.derived[0].second.median = 3.25;
    offmodel.derived[0].second.missedrange = missed::model;
    programresult throttled = program("spinprobe-small");
    derivedresult clock;
    clock.median = 0.2;
    clock.low = 0.3;
    clock.high = 7;
    clock.judged = verdict::outside;
    // Set by hand, as judgethrottled would do it; the reason then puts the word throttled before
    // the figure.
    clock.throttled = true;
    throttled.derived = {{"ghz", clock}};
    programresult crash = failed("spinprobe", "killed by SIGSEGV", false);
    // The second line of the message must not reach the reason, which ends at the first line
    // break.
    programresult nopmu = failed("colsweep", "No hardware counters here, or PAPI not supported.\nmore", true);
    std::string longmessage(300, 'w');
    // Each case lists its programs in the order run, because that order decides which fault is
    // named: a figure outside in the first program comes before a crash in the second.
    struct reasoncase {
        const char *name;
        std::vector<programresult> programs;
        // The whole reason, or empty where the node needs no drain. Blanks and unprintable bytes
        // in a row become one blank, and double quotes become single ones. In the last case the
        // prefix takes 27 characters and the words 172, so a cut at 200 would leave one trailing
        // blank; it is dropped and 199 remain.
        std::string want;
    } cases[] = {
        {"sound", {sound}, ""},
        {"outside", {sound, outside}, "papiprobes: out colsweep l1_dcm_per_element median 3.25 outside 0.9 to 2.5"},
        {"outside the reference", {offref},
         "papiprobes: out colsweep l1_dcm_per_element median 1.5 outside reference 1.1 to 1.3 (40 hosts, center 1.2)"},
        {"outside the model, a reference beside", {offmodel},
         "papiprobes: out colsweep l1_dcm_per_element median 3.25 outside 0.9 to 2.5"},
        {"open range", {above}, "papiprobes: out spinprobe-small cycles_per_iteration median 0.5 outside at least 1"},
        {"slow while throttled", {throttled}, "papiprobes: out spinprobe-small throttled: ghz median 0.2 outside 0.3 to 7"},
        {"first in order", {crash, outside}, "papiprobes: fail spinprobe: killed by SIGSEGV"},
        {"failure first", {above, crash}, "papiprobes: out spinprobe-small cycles_per_iteration median 0.5 outside at least 1"},
        {"no PMU alone", {nopmu, failed("spinprobe", "x", true)},
         "papiprobes: nopmu colsweep: No hardware counters here, or PAPI not supported."},
        {"a unit's failure names its CPU", {failed("spinprobe", "killed by SIGSEGV", false, 3)},
         "papiprobes: fail spinprobe CPU 3: killed by SIGSEGV"},
        {"no PMU on a unit names no CPU", {failed("colsweep", "no counters", true, 3)},
         "papiprobes: nopmu colsweep: no counters"},
        {"no PMU after another fault", {nopmu, crash}, "papiprobes: fail spinprobe: killed by SIGSEGV"},
        {"no PMU after a figure", {nopmu, above},
         "papiprobes: out spinprobe-small cycles_per_iteration median 0.5 outside at least 1"},
        {"words made printable", {failed("colsweep", "\t-x  \"q\"\x1b[2J \xff\xfe;\r\nsecond", false)},
         "papiprobes: fail colsweep: -x 'q' [2J ;"},
        {"quote at the end", {failed("colsweep", "said \"no\"", false)}, "papiprobes: fail colsweep: said 'no'"},
        {"cut to 200", {failed("colsweep", longmessage, false)},
         ("papiprobes: fail colsweep: " + longmessage).substr(0, DRAIN_REASON_MAX)},
        {"no blank left at the cut", {failed("colsweep", std::string(172, 'w') + "   x", false)},
         "papiprobes: fail colsweep: " + std::string(172, 'w')},
    };
    for (const reasoncase &c : cases) {
        // A fresh record with only the programs set, so nothing but their stored marks can shape
        // the reason.
        runresults r;
        r.programs = c.programs;
        EXPECT_EQ(drainreason(r), c.want) << c.name;
    }
}

// A program run on units, CPUs 0 to n-1; the units named in failing
// failed with their message, the others ran and gave l1 as their median.
static programresult onunits(const std::string &name, int n, const std::map<int, std::string> &failing,
                             const std::string &reason = "crashed")
{
    programresult p;
    p.program = name;
    // One run is asked for on each unit, so the program's count is the number of units and
    // completed rises only for those that did not fail.
    p.requested = n;
    for (int cpu = 0; cpu < n; cpu++) {
        unitresult u;
        u.cpu = cpu;
        u.result.program = name;
        u.result.requested = 1;
        auto f = failing.find(cpu);
        if (f != failing.end()) {
            u.result.failed = failure{1, std::nullopt, "SIGSEGV", f->second, std::nullopt, cpu, reason};
            // The program's own failure is that of its first failing unit, which is the one with
            // the lowest CPU as the loop counts upward.
            if (!p.failed)
                p.failed = u.result.failed;
        } else {
            u.result.completed = 1;
            p.completed++;
        }
        p.units.push_back(u);
    }
    // Only after the last unit is in place, since units are judged against one another and as a
    // group.
    judgeunits(p);
    return p;
}

// Where a node ran on units, its CPUs read as ranges, each failure once
// with the CPUs that gave it, in the table as in the drain reason.
TEST(Units, FailuresOncePerMessageWithTheirCpusAsRanges)
{
    const std::string SEGV = "killed by SIGSEGV", BUS = "killed by SIGBUS";
    // CPUs 3, 4, 5 and 12 share one message and 9 has another. They must come out as two entries,
    // 3-5,12 and 9, so a range may only join CPUs with the same message.
    std::map<int, std::string> every, some = {{3, SEGV}, {4, SEGV}, {9, BUS}, {5, SEGV}, {12, SEGV}};
    for (int cpu = 0; cpu < 15; cpu++)
        every[cpu] = SEGV;
    // A hybrid node whose 8 efficiency cores, CPUs 8-15, all fail.
    std::map<int, std::string> atoms;
    for (int cpu = 8; cpu < 16; cpu++)
        atoms[cpu] = SEGV;
    programresult hybrid = onunits("spinprobe", 16, atoms);
    // CPUs 0-7 become the one kind and 8-15 the other, with the higher rank for the first.
    for (unitresult &u : hybrid.units) {
        u.kind = u.cpu < 8 ? "IntelCore" : "IntelAtom";
        u.kindrank = u.cpu < 8 ? 1 : 0;
    }
    // Judged a second time because onunits did it before the kinds were set, and the wording all 8
    // IntelAtom cores needs the units grouped by kind.
    judgeunits(hybrid);
    struct unitcase {
        const char *name;
        programresult p;
        // These lines must follow each other directly in the table; a case may stop early and
        // leave the later lines unchecked.
        std::vector<std::string> lines;  // the table's, one after the other
        std::string reason;
        // How the CPUs were asked for changes the noun: with each, a full set of units reads as
        // all 15 cores or all 2 cache domains, while a list such as 0-3 reads as all 4 CPUs.
        std::string cpus = "each";  // as asked
    } cases[] = {
        {"every CPU alike", onunits("spinprobe", 15, every),
         {"15 units, CPUs 0-14: all 15 at fault", "spinprobe on all 15 cores: failed on run 1, SIGSEGV:",
          "  killed by SIGSEGV"},
         "papiprobes: fail spinprobe all 15 cores: killed by SIGSEGV"},
        {"every cache domain", onunits("colsweep", 2, {{0, SEGV}, {1, SEGV}}),
         {"2 units, CPUs 0-1: all 2 at fault", "colsweep on all 2 cache domains: failed on run 1, SIGSEGV:"},
         "papiprobes: fail colsweep all 2 cache domains: killed by SIGSEGV"},
        {"every CPU of a list", onunits("spinprobe", 4, {{0, SEGV}, {1, SEGV}, {2, SEGV}, {3, SEGV}}),
         {"4 units, CPUs 0-3: all 4 at fault", "spinprobe on all 4 CPUs: failed on run 1, SIGSEGV:"},
         "papiprobes: fail spinprobe all 4 CPUs: killed by SIGSEGV", "0-3"},
        {"some, two messages", onunits("spinprobe", 15, some),
         {"15 units, CPUs 0-14: 5 at fault, CPUs 3-5,9,12", "spinprobe on CPUs 3-5,12: failed on run 1, SIGSEGV:",
          "  killed by SIGSEGV", "spinprobe on CPU 9: failed on run 1, SIGSEGV:", "  killed by SIGBUS"},
         "papiprobes: fail spinprobe CPUs 3-5,12: killed by SIGSEGV"},
        {"one of many", onunits("spinprobe", 8, {{6, SEGV}}),
         {"8 units, CPUs 0-7: 1 at fault, CPU 6", "spinprobe on CPU 6: failed on run 1, SIGSEGV:"},
         "papiprobes: fail spinprobe CPU 6: killed by SIGSEGV"},
        {"a lone unit", onunits("colsweep", 1, {{0, SEGV}}),
         {"1 unit, CPU 0: at fault", "colsweep on CPU 0: failed on run 1, SIGSEGV:"},
         "papiprobes: fail colsweep CPU 0: killed by SIGSEGV"},
        {"no PMU is the machine's", onunits("spinprobe", 15, every, "no_pmu"),
         {"15 units, CPUs 0-14: all 15 at fault", "spinprobe on all 15 cores: failed on run 1, SIGSEGV:"},
         "papiprobes: nopmu spinprobe: killed by SIGSEGV"},
        {"none at fault", onunits("spinprobe", 2, {}), {"2 units, CPUs 0-1: none at fault"}, ""},
        {"every unit of a kind", hybrid,
         {"8 IntelAtom units, CPUs 8-15: all 8 at fault", "spinprobe on all 8 IntelAtom cores: failed on run 1, SIGSEGV:"},
         "papiprobes: fail spinprobe all 8 IntelAtom cores: killed by SIGSEGV"},
    };
    for (const unitcase &c : cases) {
        runresults r;
        r.cpus = c.cpus;
        r.programs = {c.p};
        std::string t = formattable(r);
        // Looked for between two line breaks, so only a whole line matches and not the tail of a
        // longer one.
        size_t at = t.find("\n" + c.lines[0] + "\n");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << t;
        // Steps over the line break that was part of the match, to the first character of the line
        // itself.
        at++;
        for (const std::string &line : c.lines) {
            // The line break is part of the comparison, so a line that goes on after the expected
            // words fails.
            EXPECT_EQ(t.compare(at, line.size() + 1, line + "\n"), 0) << c.name << ": wants " << line << "\n" << t;
            // Moves to the start of the next line, which is where the next expected line has to
            // begin.
            at = t.find('\n', at) + 1;
        }
        EXPECT_EQ(drainreason(r), c.reason) << c.name;
    }
}

// A figure outside, or off the other units, on several units is said once
// with every unit's CPU and the span of their medians.
TEST(Units, DrainReasonNamesEveryUnitOffOnTheFirstFigure)
{
    programresult p = onunits("spinprobe-small", 15, {});
    // One group for the whole node, with no kind, whose normal band for the figure is 0.95 to
    // 1.05. It is written by hand so that the reason's numbers do not depend on how the band is
    // computed.
    kindgroup every{std::nullopt, {}, {{"cycles_per_iteration", unitspread{1, 0, 0.95, 1.05, true}}}};
    // The group refers to its units by their index in the program's list, not by CPU number.
    for (size_t i = 0; i < p.units.size(); i++)
        every.units.push_back(i);
    // Replaces the groups that onunits made; the units are not judged again, or the marks set
    // below would not be the ones tested.
    p.kinds = {every};
    for (unitresult &u : p.units) {
        derivedresult d;
        // Two units lie off the others with different medians, so the reason has to give the span
        // 1.5 to 1.75.
        d.median = u.cpu == 2 ? 1.5 : u.cpu == 7 ? 1.75 : 1;
        d.outlier = u.cpu == 2 || u.cpu == 7;
        u.result.derived = {{"cycles_per_iteration", d}};
    }
    runresults r;
    r.cpus = "each";
    r.programs = {p};
    EXPECT_EQ(drainreason(r), "papiprobes: out spinprobe-small CPUs 2,7 cycles_per_iteration medians 1.5 to 1.75 "
                              "off the node's 15 units, normal 0.95 to 1.05");
    for (unitresult &u : r.programs[0].units) {
        derivedresult &d = u.result.derived[0].second;
        // The outlier mark is taken away so that the range of the model is the only fault left.
        // All medians are now 0.25, and the reason gives that one number instead of a span.
        d.outlier = false;
        d.judged = verdict::outside;
        d.median = 0.25;
        d.low = 0.45;
        d.high = 3;
    }
    EXPECT_EQ(drainreason(r),
              "papiprobes: out spinprobe-small all 15 cores cycles_per_iteration median 0.25 outside 0.45 to 3");
}

TEST(Progress, ElapsedTimeReadsAtAGlance)
{
    // Seconds are cut off and not rounded: 59.9 s is still 59 s and never 60 s. 106 s is 60 + 46,
    // and 7500 s is 125 minutes.
    EXPECT_EQ(elapsedtext(0.4), "0 s");
    EXPECT_EQ(elapsedtext(59.9), "59 s");
    EXPECT_EQ(elapsedtext(106), "1 min 46 s");
    EXPECT_EQ(elapsedtext(7500), "2 h 5 min");
}

// The legend's words are the rule's: each number they give is the one
// the bound is computed with.
TEST(Outlier, RuleTextSaysTheRule)
{
    std::string text = outlierruletext();
    double mads = 0, share = 0, a = 0, b = 0;
    // Reads the four numbers back out of the legend. A count of 4 shows that the wording before
    // each number still fits, so a change of the text has to be made in this pattern too.
    ASSERT_EQ(sscanf(text.c_str(), "median \u00b1 max(%lf \u00d7 MAD, %lf %%, counting noise %lf\u221an + %lf)", &mads,
                     &share, &a, &b),
              4)
        << text;
    // The bound is the largest of three terms, and each check leaves only one to win: here the MAD
    // of 2 with no noise, next the share of a median of 1000 with a MAD of 0. The third takes the
    // noise of a count of 16, whose root is 4.
    EXPECT_EQ(outlierbound(100, 2, 0), mads * 2) << text;
    EXPECT_EQ(outlierbound(1000, 0, 0), share / 100 * 1000) << text;
    EXPECT_EQ(countingnoise(16), a * 4 + b) << text;
    // A count's band stops at 0; a figure of another kind, or a count
    // whose median is itself below 0, does not.
    EXPECT_EQ(normalbandof("spinprobe-small.l3_tcm", 4, 0, countingnoise(4)).low, 0);
    // The noise of a count of 4 makes the bound 7, so the band would run from -3 to 11; only its
    // low end is cut, to 0.
    EXPECT_EQ(normalbandof("spinprobe-small.l3_tcm", 4, 0, countingnoise(4)).high, 11);
    EXPECT_EQ(normalbandof("spinprobe-small.l3_tcm_per_iteration", 4e-6, 0, noisefloor("spinprobe-small.l3_tcm_per_iteration", 4e-6)).low, 0);
    // A time is no count, so with a MAD of 1 about a median of 0.1 its band may reach below 0.
    EXPECT_LT(normalbandof("spinprobe-small.seconds", 0.1, 1, 0).low, 0);
    EXPECT_LT(normalbandof("spinprobe-small.cycles", -100, 0, 0).low, -100);
}

TEST(Numbers, CpusAsRanges)
{
    // The list is sorted first, and two neighbours are enough for a range, as in 3-4.
    EXPECT_EQ(cpulisttext({8, 0, 9, 10, 3, 4}), "0,3-4,8-10");
    // A CPU named twice counts once.
    EXPECT_EQ(cpulisttext({2, 2, 3}), "2-3");
    EXPECT_EQ(cpulisttext({}), "");
    EXPECT_EQ(cpustext({5}), "CPU 5");
    // The second argument is the number of CPUs there are. One out of one still reads CPU 5, not
    // all 1 CPUs.
    EXPECT_EQ(cpustext({5}, 1), "CPU 5");
    EXPECT_EQ(cpustext({1, 2, 3}), "CPUs 1-3");
    // The word all appears only when the list is as long as the total; with 3 of 4 the CPUs are
    // named again.
    EXPECT_EQ(cpustext({1, 2, 3}, 3), "all 3 CPUs");
    EXPECT_EQ(cpustext({1, 2, 3}, 4), "CPUs 1-3");
    EXPECT_EQ(cpustext({0, 8}, 2, "cache domains"), "all 2 cache domains");
}

// The run's verdict in one word and its exit status, from every kind of
// fault; a failure beats a machine that cannot count, which beats a figure.
TEST(Verdict, OneWordAtTheTopOfEveryDocument)
{
    // Builds a program with one figure and one unit, with the marks of the node and of the unit
    // set apart from each other, so each source of a verdict can be tried alone.
    auto program = [](const char *reason, verdict node, bool unitoutlier, bool unitoutside) {
        programresult p;
        p.program = "spinprobe-small";
        derivedresult d;
        d.median = 1;
        d.judged = node;
        p.derived = {{"cycles_per_iteration", d}};
        // An empty reason means that the program did not fail.
        if (*reason)
            p.failed = failure{1, 1, std::nullopt, "m", std::nullopt, std::nullopt, reason};
        unitresult u;
        // The unit gets a copy of the figure, so the marks set on it next do not change the
        // program's own.
        u.result.derived = p.derived;
        u.result.derived[0].second.judged = unitoutside ? verdict::outside : verdict::expected;
        u.result.derived[0].second.outlier = unitoutlier;
        p.units = {u};
        return p;
    };
    // The word and the exit status are checked together, since they do not map one to one: outlier
    // and outside both give 4, unmeasured and failed both give 1. The unit outside case carries
    // both marks and must read outside.
    struct verdictcase {
        const char *name;
        std::vector<programresult> programs;
        const char *want;
        int status;
    } cases[] = {
        {"pass", {program("", verdict::expected, false, false)}, "pass", 0},
        {"unjudged is no fault", {program("", verdict::unjudged, false, false)}, "pass", 0},
        {"outlier", {program("", verdict::expected, true, false)}, "outlier", 4},
        {"unit outside", {program("", verdict::expected, true, true)}, "outside", 4},
        {"node outside", {program("", verdict::outside, false, false)}, "outside", 4},
        {"no PMU", {program("no_pmu", verdict::unjudged, false, false)}, "unmeasured", 1},
        {"no permission", {program("not_permitted", verdict::unjudged, false, false)}, "unmeasured", 1},
        {"counters busy", {program("counters_busy", verdict::unjudged, false, false)}, "unmeasured", 1},
        {"unmeasured beats a figure", {program("no_pmu", verdict::unjudged, false, false),
                                       program("", verdict::outside, false, false)}, "unmeasured", 1},
        {"a crash beats unmeasured", {program("no_pmu", verdict::unjudged, false, false),
                                      program("crashed", verdict::unjudged, false, false)}, "failed", 1},
    };
    for (const verdictcase &c : cases) {
        runresults r;
        r.programs = c.programs;
        EXPECT_EQ(runverdict(r), c.want) << c.name;
        EXPECT_EQ(exitstatusof(r), c.status) << c.name;
    }
}

// Slow because throttled: only a figure at fault on its slow side (a
// clock below, time per element above), only in throttled runs.
TEST(Verdict, ThrottledOnlyWhereSlowInThrottledRuns)
{
    // A local builder that hides the file's function derived() within this test.
    auto derived = [](double median, std::optional<double> low, std::optional<double> high, verdict v) {
        derivedresult d;
        d.median = median;
        d.low = low;
        d.high = high;
        d.judged = v;
        return d;
    };
    // The slow side depends on the figure: a clock is slow below its range, a time per element
    // above it. Cycles per iteration are no speed, so they are not marked even when they are
    // outside in throttled runs.
    struct throttlecase {
        const char *name;
        const char *program, *key;
        derivedresult d;
        bool throttled;  // the runs
        bool want;
    } cases[] = {
        {"clock below", "spinprobe-small", "ghz", derived(0.2, 0.3, 7.0, verdict::outside), true, true},
        {"clock above", "spinprobe-small", "ghz", derived(8, 0.3, 7.0, verdict::outside), true, false},
        {"not throttled", "spinprobe-small", "ghz", derived(0.2, 0.3, 7.0, verdict::outside), false, false},
        {"in its range", "spinprobe-small", "ghz", derived(2, 0.3, 7.0, verdict::expected), true, false},
        {"no speed", "spinprobe-small", "cycles_per_iteration", derived(5, 0.45, 3.0, verdict::outside), true, false},
    };
    for (const throttlecase &c : cases) {
        runresults r;
        programresult p;
        p.program = c.program;
        p.derived = {{c.key, c.d}};
        if (c.throttled)
            p.throttled = throttling{1, 0, 1};
        r.programs = {p};
        // Takes the whole run and sets the throttled mark on the figures in it, reading the
        // verdicts already stored there.
        judgethrottled(r);
        EXPECT_EQ(r.programs[0].derived[0].second.throttled, c.want) << c.name;
    }
    // Units: off their kind's median on the slow side, throttled or not.
    programresult p;
    p.program = "colsweep";
    // The median is 12, so the two at 20 and the one at 5 are off it; of these only the 20s are on
    // the slow side.
    for (double ns : {12.0, 12.0, 12.0, 12.0, 12.0, 20.0, 20.0, 5.0}) {
        unitresult u;
        // The number of units before this one is added, so the CPU numbers match the positions in
        // the list.
        u.cpu = (int)p.units.size();
        u.result.derived = {{"ns_per_element", derived(ns, std::nullopt, std::nullopt, verdict::unjudged)}};
        u.result.throttled = throttling{2, 2, 2};
        p.units.push_back(u);
    }
    // CPU 5 is as slow as CPU 6 but ran without throttling, which is the one difference between
    // them that the expected marks rest on.
    p.units[5].result.throttled.reset();
    p.derived = {{"ns_per_element", derivedresult{}}};
    // Must come before judgethrottled: these figures have no range and are unjudged, so their only
    // fault is being off the other units, which is found here.
    judgeunits(p);
    runresults r;
    r.programs = {p};
    judgethrottled(r);
    std::vector<bool> slow;
    for (const unitresult &u : r.programs[0].units)
        slow.push_back(u.result.derived[0].second.throttled);
    // CPU 5 is as slow, unthrottled; CPU 7 fast.
    EXPECT_EQ(slow, (std::vector<bool>{false, false, false, false, false, false, true, false}));
    EXPECT_EQ(throttledwords(r.programs[0].units[6].result), "throttled in 2 runs (core count +2, package count +2)");
}

TEST(Options, DefaultsAndPinning)
{
    runoptions o;
    std::string error;
    // Takes the arguments, the CPUs the process may use, the options to fill and the error text.
    // The allowed set has gaps, so the default CPU must be picked from the list and not counted.
    ASSERT_TRUE(parse({}, {0, 2, 5}, o, error)) << error;
    EXPECT_EQ(o.runs, 5);
    EXPECT_EQ(o.cpu, 5) << "the highest CPU allowed";
    EXPECT_EQ(o.output, format::table);
    EXPECT_EQ(o.timeout, 120);
    EXPECT_EQ(o.programs, (std::vector<std::string>{"colsweep", "spinprobe", "spinprobe-small"}));

    runoptions p;
    // Program names may stand before, between and after the options, and they are run in the order
    // given, not in the catalogue's.
    ASSERT_TRUE(parse({"spinprobe-small", "-c", "2", "-n", "3", "-t", "0.5", "-f", "csv", "colsweep"},
                      {0, 2, 5}, p, error)) << error;
    EXPECT_EQ(p.cpu, 2);
    EXPECT_EQ(p.runs, 3);
    EXPECT_EQ(p.timeout, 0.5);
    EXPECT_EQ(p.output, format::csv);
    EXPECT_EQ(p.programs, (std::vector<std::string>{"spinprobe-small", "colsweep"}));

    runoptions q;
    ASSERT_TRUE(parse({"--cpu=none", "--format=json", "--output=x"}, {0, 2, 5}, q, error)) << error;
    // The word none leaves the CPU unset, which means not pinned and differs from leaving the
    // option out, where a CPU is chosen.
    EXPECT_FALSE(q.cpu.has_value());
    EXPECT_EQ(q.output, format::json);
    EXPECT_EQ(q.file, "x");
    ASSERT_TRUE(parse({"-f", "html"}, {0}, q, error)) << error;
    EXPECT_EQ(q.output, format::html);

    runoptions r;
    EXPECT_FALSE(parse({"-c", "1"}, {0, 2, 5}, r, error)) << "CPU 1 is not allowed";
}

// A number past what an int holds is a usage error, not an exception.
TEST(Options, LongNumbersAreRefused)
{
    // 2147483648 is one past the largest 32-bit int. 4294967296 is 2 to the 32nd: cut to 32 bits
    // it would turn into CPU 0, which is allowed here, so a silent cut would pass unnoticed. The
    // last one does not fit 64 bits either.
    const std::vector<std::vector<std::string>> refused = {
        {"-n", "9999999999"}, {"-n", "2147483648"}, {"-c", "9999999999"}, {"-c", "4294967296"},
        {"-n", "99999999999999999999"}};
    for (const auto &args : refused) {
        runoptions o;
        std::string error;
        // Starts as true so that a parse that throws, and thus assigns nothing, also fails the
        // next check.
        bool ok = true;
        EXPECT_NO_THROW(ok = parse(args, {0, 2, 5}, o, error)) << args[0] << " " << args[1];
        EXPECT_FALSE(ok) << args[0] << " " << args[1];
        // The message has to quote the number as it was typed.
        EXPECT_NE(error.find(args[1]), std::string::npos) << error;
    }
    runoptions o;
    std::string error;
    ASSERT_TRUE(parse({"-n", "999999999"}, {0, 2, 5}, o, error)) << error;
    EXPECT_EQ(o.runs, 999999999);
}

// Simulated runs: one run, ten minutes, and unpinned, since their counts
// do not depend on the CPU; each default gives way to its option.
TEST(Options, SimulatedRunsDefaultToOneUnpinnedRunOfTenMinutes)
{
    runoptions o;
    std::string error;
    ASSERT_TRUE(parse({"--simulate"}, {0, 3}, o, error)) << error;
    EXPECT_EQ(o.runs, 1);
    EXPECT_EQ(o.timeout, 600);
    // The text after the check is only evaluated when it fails, and then the CPU is set, so the
    // dereference is sound.
    EXPECT_FALSE(o.cpu.has_value()) << "pinned to CPU " << *o.cpu;
    runoptions given;
    ASSERT_TRUE(parse({"--simulate", "-n", "3", "-t", "30", "-c", "0"}, {0, 3}, given, error)) << error;
    EXPECT_EQ(given.runs, 3);
    EXPECT_EQ(given.timeout, 30);
    EXPECT_EQ(given.cpu, 0);
    // The same CPUs without the option must give the ordinary defaults again: 5 runs, 120 s and
    // the highest CPU allowed.
    runoptions real;
    ASSERT_TRUE(parse({}, {0, 3}, real, error)) << error;
    EXPECT_EQ(real.runs, 5);
    EXPECT_EQ(real.timeout, 120);
    EXPECT_EQ(real.cpu, 3);
}

TEST(Csv, FieldsQuotedAsRfc4180)
{
    runresults r;
    r.host = "node,1";
    programresult p;
    p.program = "colsweep";
    p.requested = 1;
    // A message with a comma, double quotes and a line break, the characters that force a CSV
    // field into quotes.
    p.failed = failure{1, 1, std::nullopt, "said \"no\", twice\nand left", std::nullopt, std::nullopt, "exit_status"};
    r.programs = {p};
    // Quotes inside a field are doubled and its line break is kept as it is, while each row ends
    // in a carriage return and a line feed. The message stands in the value column for the run
    // that failed.
    EXPECT_EQ(formatcsv(r), "host,program,run,figure,value,verdict\r\n"
                            "\"node,1\",colsweep,1,failure,\"said \"\"no\"\", twice\nand left\",failed\r\n");
    // A line break alone, or a carriage return alone, is quoted too.
    EXPECT_EQ(csvrow({"first\nsecond", "cr\rhere", "plain"}), "\"first\nsecond\",\"cr\rhere\",plain\r\n");
}

TEST(Html, EveryTextEscapedAndValidUtf8)
{
    // The input is taken as plain text, so an existing entity is escaped again and text must go
    // through the function only once. Each control character becomes one replacement character,
    // except tab and line feed, which stay, and a carriage return, which is dropped. Broken UTF-8
    // is replaced byte by byte: the overlong form of two bytes gives two, the surrogate of three
    // gives three. The zero byte is added as a string of length 1, since it would end the literal.
    const std::pair<std::string, std::string> cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a\"b&c", "a&quot;b&amp;c"},
        {"x'y", "x&#39;y"},
        {"&amp;", "&amp;amp;"},
        {"two\nlines\tand a tab\r\n", "two\nlines\tand a tab\n"},
        {"bell\a nul" + std::string(1, '\0') + " del\x7f", "bell\uFFFD nul\uFFFD del\uFFFD"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        // A stray byte, a cut sequence, an overlong '<', a surrogate.
        {"a\xff b\xc3", "a\uFFFD b\uFFFD"},
        {"\xc0\xbc", "\uFFFD\uFFFD"},
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        // Controls that steer the direction of text, and C1 controls, shown
        // for what they are; other right-to-left text stays as it is.
        {"n01\u202e10n", "n01\\u202e10n"},
        {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u200e\u200f\u061c",
         "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u200e\\u200f\\u061c"},
        {"csi\u009b nel\u0085 \u0080", "csi\\u009b nel\\u0085 \\u0080"},
        {"\u05e9\u05dc\u05d5\u05dd \u2067", "\u05e9\u05dc\u05d5\u05dd \\u2067"},
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(html(text), shown) << text;
}

// The value of attribute name in the element that starts at at.
static std::string attribute(const std::string &svg, size_t at, const std::string &name)
{
    // The blank before the name keeps x from matching inside cx. The search may run on into a
    // later element, so a hit past this element's closing bracket counts as not found.
    size_t end = svg.find('>', at), v = svg.find(" " + name + "=\"", at);
    if (v == std::string::npos || v > end)
        return "";
    // Skips the blank, the name, the equals sign and the opening quote: the name's length plus 3.
    v += name.size() + 3;
    return svg.substr(v, svg.find('"', v) - v);
}

// The y of every outlier label in svg, in order.
static std::vector<std::string> labelrows(const std::string &svg)
{
    std::vector<std::string> ys;
    // Moving on by one character is enough to keep the next search from finding the same label
    // again.
    for (size_t at = 0; (at = svg.find("<text class=\"ol\"", at)) != std::string::npos; at++)
        ys.push_back(attribute(svg, at, "y"));
    return ys;
}

// Counts matches that do not overlap. The text searched for must not be empty, or the position
// would never move and the loop never end.
static size_t occurrences(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

TEST(Html, OutlierLabelsDoNotCollide)
{
    stripplot p;
    p.name = "spinprobe.ghz";
    p.center = 2.0;
    // Twenty ordinary hosts close to 2.0, so that the markers at 1.0 and 3.0 stand clearly apart
    // from them.
    for (int i = 0; i < 20; i++)
        p.markers.push_back({2.0 + i * 0.001, "h" + std::to_string(i), "", false});
    // Three outliers at one spot need three rows; one far off shares the first.
    for (const char *h : {"nodeA", "nodeB", "nodeC"})
        p.markers.push_back({1.0, h, ": 1", true});
    p.markers.push_back({3.0, "nodeD", ": 3", true});
    std::string svg = stripsvg(p);
    std::vector<std::string> rows = labelrows(svg);
    // The rows come in the order of the labels in the drawing; the size is asserted first because
    // the next lines index all four.
    ASSERT_EQ(rows.size(), 4u) << svg;
    EXPECT_NE(rows[0], rows[1]);
    EXPECT_NE(rows[1], rows[2]);
    EXPECT_NE(rows[0], rows[2]);
    EXPECT_EQ(rows[3], rows[0]);
    // Every host's marker, each with its title, the name isolated.
    EXPECT_EQ(occurrences(svg, "<title>"), 24u);
    // The name sits between the characters U+2068 and U+2069, which keep a name written from right
    // to left from reordering the text around it.
    EXPECT_NE(svg.find("<title>\u2068nodeA\u2069: 1</title>"), std::string::npos) << svg;

    // A name wider than the plot starts at its left edge, not outside it.
    stripplot q;
    q.markers = {{1, "a", "", false}, {1, "b", "", false}, {1, "c", "", false},
                 {9, std::string(200, 'n'), "", true}};
    std::string wide = stripsvg(q);
    EXPECT_NE(wide.find("<text class=\"ol\" x=\"0\""), std::string::npos) << wide;
}

// Outliers at one spot: each label in a row of its own, as many rows as
// the page allows and no more, the plot no taller; the rest are named in
// a list beneath it. Every outlier keeps its marker.
TEST(Html, OutlierLabelsPastTheRowsGoBeneath)
{
    // Six outliers must already fill all the rows, so these counts only work while LABELROWS is no
    // more than 6; 8 and 20 are past it and force the list beneath.
    for (size_t odd : {6, 8, 20}) {
        stripplot p;
        p.name = "colsweep.l1_dcm";
        p.center = 1.0;
        for (int i = 0; i < 40; i++)
            p.markers.push_back({1.0 + i * 0.0001, "h" + std::to_string(i), "", false});
        // A millionth apart, so the values differ but their labels would cover each other.
        for (size_t i = 0; i < odd; i++)
            p.markers.push_back({2.0 + i * 1e-6, "odd" + std::to_string(i), ": 2", true});
        std::string out = stripsvg(p);
        // The drawing and the list beneath it come in one string. Cutting at the closing tag lets
        // labels be counted in the one and names in the other.
        std::string svg = out.substr(0, out.find("</svg>"));
        std::vector<std::string> rows = labelrows(svg);
        // std::unique only finds equal neighbours, so the rows are sorted first; it returns the
        // end exactly when no two are the same.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows.size(), LABELROWS) << odd;
        EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end()) << odd << ": labels share a row\n" << svg;
        // 4 above the rows, 34 from the rows to the axis, 18 beneath it.
        EXPECT_EQ(attribute(svg, svg.find("<svg"), "height"), std::to_string(4 + 13 * LABELROWS + 34 + 18)) << odd;
        EXPECT_EQ(occurrences(svg, "<path class=\"o\""), odd) << odd;
        std::string beneath = out.substr(svg.size());
        if (odd > LABELROWS) {
            EXPECT_NE(beneath.find(std::to_string(odd - LABELROWS) + " more named, no room above: "),
                      std::string::npos) << odd << ": " << beneath;
            EXPECT_EQ(occurrences(beneath, "<bdi>odd"), odd - LABELROWS) << beneath;
        } else {
            EXPECT_EQ(beneath, "</svg>\n") << odd;
        }
        // Each outlier named once, above or beneath.
        for (size_t i = 0; i < odd; i++) {
            std::string name = "odd" + std::to_string(i);
            // The brackets on both sides make the match exact: odd1 does not match odd10, and the
            // marker's title is not counted because an isolating character stands before the name
            // there.
            EXPECT_EQ(occurrences(out, ">" + name + "<"), 1u) << name << "\n" << out;
        }
    }
}

// Values from the one end of a double to the other: every coordinate is
// a finite number within the plot; a value that is not finite is named
// beneath the plot, not drawn.
TEST(Html, PlotOfTheLargestValuesStaysFinite)
{
    stripplot p;
    p.name = "x";
    p.center = 0;
    // The normal band spans the whole range of a double, so its width, high minus low, would
    // overflow to infinity if it were computed directly.
    p.normal = stripband{-1.7976931348623157e308, 1.7976931348623157e308};
    for (double v : {-1.7976931348623157e308, -1e308, 0.0, 1e308, 1.7976931348623157e308})
        p.markers.push_back({v, "h" + std::to_string(p.markers.size()), "", false});
    // Drawn nowhere, so it must not widen the axis for the five finite values.
    p.markers.push_back({INFINITY, "far", ": inf", true});
    std::string out = stripsvg(p);
    std::string svg = out.substr(0, out.find("</svg>"));
    for (const char *attr : {"x", "y", "width", "height", "cx", "cy", "x1", "x2", "y1", "y2"})
        for (size_t at = 0; (at = svg.find(std::string(" ") + attr + "=\"", at)) != std::string::npos; at++) {
            // Goes back to the opening bracket of the element the match lies in, since attribute()
            // reads from the start of an element.
            std::string v = attribute(svg, svg.rfind('<', at), attr);
            // Reads nan and inf as numbers, which the next line refuses; text that is no number at
            // all throws and fails the test.
            double d = std::stod(v);
            EXPECT_TRUE(std::isfinite(d) && d >= 0 && d <= 720) << attr << "=" << v << "\n" << svg;
        }
    EXPECT_EQ(svg.find("nan"), std::string::npos) << svg;
    // The infinite marker's own text says inf, so this also shows that nothing of it got into the
    // drawing.
    EXPECT_EQ(svg.find("inf"), std::string::npos) << svg;
    EXPECT_EQ(occurrences(svg, "<circle"), 5u);
    EXPECT_NE(out.find("Not drawn, beyond the range of numbers: <bdi>far</bdi>: inf"), std::string::npos) << out;
}

// Past DENSEMARKERS ordinary markers, a bar per stretch of the axis that
// counts its hosts; odd markers are still drawn and named one by one.
TEST(Html, ManyMarkersBecomeADensityStrip)
{
    stripplot p;
    p.name = "x";
    p.center = 1;
    // One more than the limit, the smallest number that has to switch to bars.
    size_t n = DENSEMARKERS + 1;
    for (size_t i = 0; i < n; i++)
        p.markers.push_back({1 + (i % 100) * 0.001, "h" + std::to_string(i), "", false});
    p.markers.push_back({2, "odd", ": 2", true});
    std::string svg = stripsvg(p);
    EXPECT_EQ(occurrences(svg, "<circle"), 0u);
    // Adds up the hosts that the bars claim to hold; the sum has to be the number of ordinary
    // markers, so none is lost or counted twice at the edge of a bar.
    size_t hosts = 0;
    const std::string named = "<title>\u2068";
    // A bar's title begins with its count and a marker's with the isolating character, so titles
    // of the second sort are skipped. The 7 is the length of the title tag.
    for (size_t at = 0; (at = svg.find("<title>", at)) != std::string::npos; at++)
        if (svg.compare(at, named.size(), named) != 0)
            hosts += std::stoul(svg.substr(at + 7));
    EXPECT_EQ(hosts, n) << svg;
    EXPECT_EQ(occurrences(svg, "<path class=\"o\""), 1u);
    EXPECT_EQ(labelrows(svg).size(), 1u);
    // The drawing holds bars instead of a marker for each host, and this bound catches a return to
    // one element per host.
    EXPECT_LT(svg.size(), 40000u);
}

TEST(Numbers, WrittenAndReadInTheCLocalesForm)
{
    const std::pair<double, const char *> written[] = {
        {83.886078, "83.886078"}, {1000000, "1000000"},  {41943040, "41943040"}, {0.0005, "0.0005"},
        {0, "0"},                 {-2.5, "-2.5"},        {1.9073486328125e-07, "1.9073486328125e-07"},
        {1e20, "1e+20"},
    };
    for (const auto &[v, text] : written) {
        // The shortest text that still reads back as the same double; the next line checks that
        // with an exact comparison.
        EXPECT_EQ(shortest(v), text);
        EXPECT_EQ(parsenumber(text), v) << text;
    }
    EXPECT_EQ(fixed(83.886078, 6), "83.886078");
    // The whole text has to be a number in one form: no blanks around it, no decimal comma, no
    // leading plus, nothing after it and no exponent without digits.
    for (const char *bad : {"", " 1", "1 ", "0,5", "1.5x", "+1", "1e"})
        EXPECT_FALSE(parsenumber(bad).has_value()) << bad;
}

TEST(Child, PrefixEnvironmentAndSpawnErrors)
{
    childspec c;
    // Writes a different word to each stream and ends with a status other than 0 or 1, so mixed up
    // streams or a made-up status would show.
    c.argv = {"sh", "-c", "echo \"$PROBEX\"; echo oops >&2; exit 3"};
    c.env = {"PROBEX=given", "PATH=/bin:/usr/bin"};
    childresult r = runchild(c);
    EXPECT_FALSE(r.spawnerror) << r.spawnerror->message;
    EXPECT_EQ(r.out, "given\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.exitstatus, 3);
    EXPECT_FALSE(r.signal.has_value());

    // A program that cannot be started is reported as a spawn error with the system's words and
    // has no exit status, so it cannot be taken for a program that ran and failed.
    c.argv = {"/nonexistent/probe"};
    r = runchild(c);
    ASSERT_TRUE(r.spawnerror);
    EXPECT_EQ(r.spawnerror->message, "cannot run /nonexistent/probe: No such file or directory");
    EXPECT_FALSE(r.exitstatus.has_value());
}

TEST(Child, TicksOnlyWhenAskedAndEndsAtTheLimit)
{
    childspec c;
    // A tick is due each second; on a busy machine one may come late, and
    // the child's end then comes first: two ticks at least in 3.5 s.
    c.argv = {"/bin/sleep", "3.5"};
    std::vector<double> ticks;
    // Collects the seconds passed to each tick. The callback refers to the vector here and stays
    // set for the second child too.
    c.tick = [&](double s) { ticks.push_back(s); };
    childresult r = runchild(c);
    EXPECT_EQ(r.exitstatus, 0);
    ASSERT_GE(ticks.size(), 2u);
    ASSERT_LE(ticks.size(), 3u);
    // A tick may come late but not early: the first at 1 s or after, the second at 2 s or after.
    for (size_t i = 0; i < ticks.size(); i++)
        EXPECT_GE(ticks[i], i + 1.0) << i;

    c.argv = {"/bin/sleep", "30"};
    // Far shorter than the child's 30 s, so the child can only end by being killed; both the
    // time-out mark and the signal must say so.
    c.timeout = 0.2;
    r = runchild(c);
    EXPECT_TRUE(r.timedout);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(signalname(SIGKILL), "SIGKILL");
}

// What holds the counters, read from a proc tree of the test's own: a
// process with a perf event among other files is named with its command,
// by PID; one without, the entries that are no process, and the watchdog
// off or on are told apart; past five processes the rest are counted.
TEST(Holders, ReadFromAProcTree)
{
    // mkdtemp writes the name it chose into this array, so it must be writable and end in the six
    // X.
    char t[] = "/tmp/holderstest.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    std::string proc = t;
    // Lays out one process as /proc shows it: its name with a line break in comm, and a link for
    // each open file. The links point at nothing real, as only their target text matters.
    auto process = [&](const std::string &pid, const std::string &comm, const std::vector<std::string> &links) {
        std::filesystem::create_directories(proc + "/" + pid + "/fd");
        std::ofstream(proc + "/" + pid + "/comm") << comm << "\n";
        for (size_t i = 0; i < links.size(); i++)
            std::filesystem::create_symlink(links[i], proc + "/" + pid + "/fd/" + std::to_string(i));
    };
    process("812", "perf", {"/dev/null", "socket:[1234]", "anon_inode:[perf_event]"});
    process("90", "telegraf", {"anon_inode:[perf_event]"});
    // Near misses only: another kind of anonymous file, and the perf event's text with a character
    // after it, so the target has to match as a whole.
    process("77", "bash", {"/dev/pts/0", "anon_inode:[eventpoll]", "anon_inode:[perf_event]x"});
    // Neither self nor a number with leading zeros is a process entry, although both hold a perf
    // event here.
    process("self", "perf", {"anon_inode:[perf_event]"});
    process("0012", "lead", {"anon_inode:[perf_event]"});
    // The tab in this name must come out as a question mark, so that a process cannot break up the
    // line it is named in.
    process("4000", "ta\tb", {"anon_inode:[perf_event]"});
    std::filesystem::create_directories(proc + "/sys/kernel");
    std::ofstream(proc + "/sys/kernel/nmi_watchdog") << "0\n";
    counterholders h = readholders(proc);
    EXPECT_FALSE(h.nmiwatchdog);
    EXPECT_FALSE(h.cut);
    // Ordered by number and not by text, which would put 4000 before 812 and 812 before 90.
    EXPECT_EQ(holderstext(h), "PID 90 (telegraf), PID 812 (perf), PID 4000 (ta?b)");
    std::ofstream(proc + "/sys/kernel/nmi_watchdog") << "1\n";
    // Four more make seven holders: five are named and two are counted. The watchdog stands in
    // front and does not use up one of the five places.
    for (int pid = 5000; pid < 5004; pid++)
        process(std::to_string(pid), "agent", {"anon_inode:[perf_event]"});
    h = readholders(proc);
    EXPECT_TRUE(h.nmiwatchdog);
    EXPECT_EQ(holderstext(h), "the NMI watchdog (kernel.nmi_watchdog = 1), PID 90 (telegraf), PID 812 (perf), PID "
                              "4000 (ta?b), PID 5000 (agent), PID 5001 (agent) and 2 more processes with a perf "
                              "event open");
    // A tree that cannot be read gives no holders and an empty text, not an error.
    EXPECT_EQ(holderstext(readholders(proc + "/nosuch")), "");
    std::filesystem::remove_all(proc);
}
