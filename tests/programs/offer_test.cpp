// The outcome papioffer's report gives each program: on the answers of
// PAPIs unlike this machine's, and, through the stand-in, against what the
// programs themselves then do.
#include "runprog.h"

#include <gtest/gtest.h>

static const std::string NOCOUNTERS = "No hardware counters here, or PAPI not supported.\n";
static const std::string NOCYCLES = "No instruction counter? How lame.\n";
static const std::string NOEVENT = "PAPI failed to start counters: Event does not exist\n";

struct offercase {
    const char *name;
    const char *offer;
    // The outcome for colsweep and for the spin probes; "" for a report.
    std::string sweep, spin;
};

static void PrintTo(const offercase &c, std::ostream *os) { *os << c.name; }

class Offer : public testing::TestWithParam<offercase> {};

TEST_P(Offer, OneOutcomePerProgram)
{
    const offercase &c = GetParam();
    for (const char *program : {"colsweep", "spinprobe", "spinprobe-small"}) {
        // Both spin probes share one expectation, since they make the same PAPI calls and differ
        // in their sizes.
        const std::string &want = std::string(program) == "colsweep" ? c.sweep : c.spin;
        std::optional<outcome> o = expectedoutcome(c.offer, program);
        ASSERT_TRUE(o) << program;
        // An empty expectation stands for a full report, in which case the error text must be
        // empty too.
        EXPECT_EQ(o->report, want.empty()) << program;
        EXPECT_EQ(o->err, want) << program;
    }
}

// The programs part ways in nopresets: the spin probes query the cycle event and stop there, while
// colsweep does not query it and fails only at the start. In noinit the counters line is absent,
// and the failed init alone decides. onecounter falls just short of the two counters needed.
INSTANTIATE_TEST_SUITE_P(
    Papis, Offer,
    testing::Values(
        // This machine: presets defined, no PMU to count them on.
        offercase{"presetsnopmu",
                  "init ok\ncounters 11\nquery PAPI_TOT_CYC 0\nstart -7 Event does not exist\n"
                  "query PAPI_L1_DCM 0\nquery PAPI_L3_DCM -7\nquery PAPI_L3_TCM -7\n",
                  NOEVENT, NOEVENT},
        // A processor PAPI's tables do not know: no preset at all.
        offercase{"nopresets",
                  "init ok\ncounters 20\nquery PAPI_TOT_CYC -7\nstart -7 Event does not exist\n"
                  "query PAPI_L1_DCM -7\nquery PAPI_L3_DCM -7\nquery PAPI_L3_TCM -7\n",
                  NOEVENT, NOCYCLES},
        offercase{"counts", "init ok\ncounters 6\nquery PAPI_TOT_CYC 0\nstart 0\nread 0\n", "", ""},
        offercase{"noinit", "init failed -3\nquery PAPI_TOT_CYC -7\n", NOCOUNTERS, NOCOUNTERS},
        offercase{"onecounter", "init ok\ncounters 1\nquery PAPI_TOT_CYC -7\n", NOCOUNTERS, NOCOUNTERS},
        offercase{"conflict",
                  "init ok\ncounters 2\nquery PAPI_TOT_CYC 0\n"
                  "start -8 Event exists, but cannot be counted due to hardware resource limits\n",
                  "PAPI failed to start counters: Event exists, but cannot be counted due to hardware resource limits\n",
                  "PAPI failed to start counters: Event exists, but cannot be counted due to hardware resource limits\n"},
        offercase{"readfails", "init ok\ncounters 4\nquery PAPI_TOT_CYC 0\nstart 0\nread -3 A System/C library call failed\n",
                  "PAPI failed to read counters: A System/C library call failed\n",
                  "PAPI failed to read counters: A System/C library call failed\n"}),
    [](const testing::TestParamInfo<offercase> &i) { return std::string(i.param.name); });

TEST(Offer, NoOutcomeWithoutTheStepsTheProgramTakes)
{
    // Each text breaks off, or turns unreadable, before the outcome is settled: the last one has a
    // successful start but no read line. The result must then be empty, not a guess.
    for (const char *offer : {"", "init ok\n", "init ok\ncounters 4\n", "init ok\ncounters x\n",
                              "init ok\ncounters 4\nquery PAPI_TOT_CYC 0\nstart 0\n"})
        for (const char *program : {"colsweep", "spinprobe"})
            EXPECT_FALSE(expectedoutcome(offer, program)) << program << " on " << offer;
    // colsweep never asks for the cycle event, the spin probes must.
    const char *noquery = "init ok\ncounters 4\nstart 0\nread 0\n";
    EXPECT_TRUE(expectedoutcome(noquery, "colsweep"));
    EXPECT_FALSE(expectedoutcome(noquery, "spinprobe"));
    // The offer that is enough for colsweep gives no outcome for a name that is not one of the
    // measured programs.
    EXPECT_FALSE(expectedoutcome("init ok\ncounters 4\nstart 0\nread 0\n", "papiprobes"));
}

// papioffer with the stand-in behind it, against each program with the
// same stand-in: the outcome it foresees is the one the program has.
struct papicase {
    const char *name;
    std::vector<std::string> env;
};

static void PrintTo(const papicase &c, std::ostream *os) { *os << c.name; }

class OfferAgrees : public testing::TestWithParam<papicase> {};

TEST_P(OfferAgrees, WithWhatTheProgramsDo)
{
    const struct {
        const char *name, *path;
    } programs[] = {{"colsweep", COLSWEEP}, {"spinprobe", SPINPROBE}, {"spinprobe-small", SPINPROBE_SMALL}};
    for (const auto &p : programs) {
        // papioffer takes the program's name as its argument, because the events to start and the
        // outcome depend on it.
        runresult offer = runstub(PAPIOFFER, GetParam().env, {p.name});
        ASSERT_EQ(offer.status, 0) << offer.err;
        std::optional<outcome> want = expectedoutcome(offer.out, p.name);
        ASSERT_TRUE(want) << offer.out;
        // Adding 1 skips the newline that was searched for. If no such line exists, npos + 1 wraps
        // to 0 and the whole output is compared, which fails and shows it. The error text brings
        // its own newline, so nothing may follow the expect line.
        EXPECT_EQ(offer.out.substr(offer.out.rfind("\nexpect ") + 1),
                  "expect " + (want->report ? "report\n" : want->err))
            << "papioffer's own last line";
        runresult r = runstub(p.path, GetParam().env);
        EXPECT_EQ(r.status, want->report ? 0 : 1) << p.name << "\n" << offer.out;
        EXPECT_EQ(r.err, want->err) << p.name << "\n" << offer.out;
        // Output and failure exclude each other: standard output is empty exactly when no report
        // is foreseen.
        EXPECT_EQ(r.out.empty(), !want->report) << p.name << "\n" << offer.out;
    }
}

// nocycles fails the query alone, which stops the spin probes but not colsweep, whereas nopresets
// makes the add fail as well and so stops all three. twocounters is the smallest count that
// passes. The last two cases list the same components in opposite order, so a different one comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Standin, OfferAgrees,
    testing::Values(papicase{"counts", {}}, papicase{"noinit", {"PAPISTUB_INIT=-1"}},
                    papicase{"onecounter", {"PAPISTUB_COUNTERS=1"}},
                    papicase{"twocounters", {"PAPISTUB_COUNTERS=2"}},
                    papicase{"nopresets", {"PAPISTUB_QUERY=-7", "PAPISTUB_ADD=-7"}},
                    papicase{"nocycles", {"PAPISTUB_QUERY=-7"}},
                    papicase{"createfails", {"PAPISTUB_CREATE=-1"}},
                    papicase{"addstopsshort", {"PAPISTUB_ADD=1"}},
                    papicase{"startfails", {"PAPISTUB_START=-8"}},
                    papicase{"readfails", {"PAPISTUB_READ=-3"}},
                    papicase{"resetfails", {"PAPISTUB_RESET=-1"}},
                    // No perf_event: the first component is asked for counters.
                    papicase{"nocpucomponent", {"PAPISTUB_COMPONENTS=sysdetect,sde"}},
                    papicase{"nocpucomponentcounts", {"PAPISTUB_COMPONENTS=sde,sysdetect"}}),
    [](const testing::TestParamInfo<papicase> &i) { return std::string(i.param.name); });
