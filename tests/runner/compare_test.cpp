// merge's comparison of hosts and of their past, and calibrate, called as
// functions of their library on the small cluster of tests/fixtures/merge
// (make.py there says what each document shows): each fault the documents
// plant must be found where it is, and nothing else. calibrate's
// references must be what golden/ holds, the files golden.sh compares
// papiprobes' own output with; PROBES_UPDATE_GOLDEN=1 rewrites them.
#include "compare/baseline.h"
#include "compare/calibrate.h"
#include "compare/hosts.h"
#include "documents/read.h"
#include "goldenfiles.h"
#include "judge/references.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

// Every outlier as FIGURE@HOST, in the comparison's order.
std::vector<std::string> outliers(const comparison &c)
{
    std::vector<std::string> out;
    for (const figurecomparison &f : c.figures)
        for (const hostmedian &h : f.hosts)
            if (h.outlier)
                out.push_back(f.name + "@" + h.host.str());
    return out;
}

// Each failure as "HOST PROGRAM REASON", empty words for a bad document's.
std::vector<std::string> failuresof(const std::vector<hostfailure> &failures)
{
    std::vector<std::string> out;
    for (const hostfailure &f : failures)
        out.push_back(f.host + " " + f.program + " " + f.reason);
    return out;
}

// The groups with a judged figure.
std::set<size_t> judgedgroups(const comparison &c)
{
    std::set<size_t> judged;
    for (const figurecomparison &f : c.figures)
        if (f.judged)
            judged.insert(f.group);
    return judged;
}

using Compare = Fixtures;

// Grouped by CPU model, each planted fault is named, and only it: the
// outliers of two groups, the host outside the model, the crash, the bad
// document, the node that cannot count, the slow core; the lone host of
// the third model is not judged, and the outlier's older microcode is
// named against its group's.
TEST_F(Compare, NamesEachPlantedFaultAndNothingElse)
{
    comparison c = compared(true, false);
    std::vector<std::string> groups;
    for (const hostgroup &g : c.groups) {
        groups.push_back(groupname(g) + ":");
        for (const std::string &h : g.hosts)
            groups.back() += " " + h;
    }
    EXPECT_EQ(groups, (std::vector<std::string>{
                          "AMD EPYC 7763 64-Core Processor (measured): a01 a02 a03 a04 a05 a06 a07",
                          "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz (measured): b01 b02 b03 b04 b05",
                          "Intel(R) Xeon(R) Platinum 8380 CPU @ 2.30GHz (measured): d01",
                          "AMD EPYC 7763 64-Core Processor (simulated L1=32768,8,64 LL=33554432,16,64): s01"}));
    EXPECT_EQ(c.simulated, std::vector<std::string>{"s01"});
    EXPECT_EQ(outliers(c), (std::vector<std::string>{"colsweep.l1_dcm@a04", "colsweep.l1_dcm_per_element@a04",
                                                     "colsweep.l1_dcm@b02", "colsweep.l1_dcm_per_element@b02"}));
    EXPECT_EQ(judgedgroups(c), (std::set<size_t>{0, 1}));
    // Only a01 and a02 ran spinprobe: its figures are not judged, in a
    // group whose others are.
    for (const figurecomparison &f : c.figures)
        if (f.group == 0) {
            EXPECT_EQ(f.judged, f.name.compare(0, 10, "spinprobe.") != 0) << f.name;
        }

    ASSERT_EQ(c.outside.size(), 1u);
    EXPECT_EQ(c.outside[0].host, "b02");
    EXPECT_EQ(c.outside[0].figure, "colsweep.l1_dcm_per_element");
    EXPECT_EQ(c.outside[0].low, 0.9);
    EXPECT_EQ(c.outside[0].high, 2.5);
    EXPECT_FALSE(c.outside[0].reference);

    EXPECT_EQ(failuresof(c.failures), (std::vector<std::string>{"b03 colsweep crashed", "  "}));
    EXPECT_EQ(c.failures[1].file, "today/c01.json");
    EXPECT_EQ(failuresof(c.unmeasured),
              (std::vector<std::string>{"b04 colsweep no_pmu", "b04 spinprobe-small no_pmu"}));

    ASSERT_EQ(c.units.size(), 1u);
    EXPECT_EQ(unitname(c.units[0]), "a07:" + std::to_string(c.units[0].unit.cpu));
    EXPECT_EQ(c.units[0].unit.program, "spinprobe-small");
    EXPECT_EQ(c.units[0].unit.figure, "ghz");
    EXPECT_EQ(unitfault(c.units[0].unit), "outlier");

    EXPECT_EQ(differstext(c, "a04"), "microcode 0xa0011a0 (6 of 7 in its group: 0xa0011d1)");
    EXPECT_EQ(differsof(c, "b02"), nullptr);
    EXPECT_EQ(c.firsttime, "2026-12-18T20:01:00Z");
    EXPECT_EQ(c.lasttime, "2026-12-18T20:30:00Z");
    EXPECT_EQ(mergestatus(c), 4);
}

// With every CPU model in one group of each kind, the lone Platinum
// node's higher clock is off the rest: what grouping by model keeps from
// being flagged. The simulated run stays apart.
TEST_F(Compare, EveryModelAsOneGroupFlagsTheOtherModelsClock)
{
    comparison c = compared(false, false);
    ASSERT_EQ(c.groups.size(), 2u);
    EXPECT_EQ(groupname(c.groups[0]), "every CPU model (measured)");
    EXPECT_EQ(c.groups[0].hosts.size(), 13u);
    EXPECT_EQ(groupname(c.groups[1]), "every CPU model (simulated L1=32768,8,64 LL=33554432,16,64)");
    EXPECT_EQ(c.groups[1].hosts, std::vector<std::string>{"s01"});
    EXPECT_EQ(outliers(c), (std::vector<std::string>{"colsweep.l1_dcm@a04", "colsweep.l1_dcm@b02",
                                                     "colsweep.l1_dcm_per_element@a04",
                                                     "colsweep.l1_dcm_per_element@b02",
                                                     "spinprobe-small.seconds@d01", "spinprobe-small.ghz@d01"}));
}

// Against a month earlier: the EPYC group's clock fell 12 %, a02's misses
// rose 25 % while its siblings' stayed; b01's earlier runs were on
// another CPU model and s01's measured; the Xeon group has two hosts to
// compare, too few.
TEST_F(Compare, AgainstThePastNamesTheChangedHostAndTheMovedFigure)
{
    comparison c = compared(true, true);
    const baselinecomparison &b = c.baseline;
    EXPECT_EQ(b.documents, 9u);
    EXPECT_EQ(b.newhosts, (std::vector<std::string>{"a06", "a07", "b04", "b05", "d01"}));
    EXPECT_EQ(b.modelchanged, std::vector<std::string>{"b01"});
    EXPECT_EQ(b.kindchanged, std::vector<std::string>{"s01"});

    std::vector<std::string> changed, moved;
    std::set<std::string> judgedgroups;
    for (const figurechange &f : b.figures) {
        if (f.judged)
            judgedgroups.insert(f.group.cpumodel);
        if (f.moved)
            moved.push_back(f.figure + " " + movedtext(f));
        for (const hostchange &h : f.hosts)
            if (h.changed)
                changed.push_back(f.figure + "@" + h.host);
    }
    EXPECT_EQ(changed, std::vector<std::string>{"colsweep.l1_dcm_per_element@a02"});
    EXPECT_EQ(moved, std::vector<std::string>{"spinprobe-small.ghz -12.0 % since 2026-11-18"});
    EXPECT_EQ(judgedgroups, std::set<std::string>{"AMD EPYC 7763 64-Core Processor"});
    EXPECT_EQ(countchanged(b), 1u);
    EXPECT_EQ(countmoved(b), 1u);
    EXPECT_EQ(mergestatus(c), 4);
}

struct calibratecase {
    const char *golden;
    std::vector<std::string> paths;
    bool bymodel;
    // Per figure of the one group referenced, its hosts; 0: no group.
    size_t hosts;
};

void PrintTo(const calibratecase &c, std::ostream *os) { *os << c.golden; }

class CalibrateGolden : public Fixtures, public testing::WithParamInterface<calibratecase> {};

// The references of the healthy hosts as the golden file holds them (made
// at the time MADE), and the notes of the hosts and groups left out as
// golden.sh saw them on standard error: its lines but calibrate's last word
// when it wrote nothing, the reader's notes of documents left unread
// ("... (left out)") apart from calibrate's.
TEST_P(CalibrateGolden, ReferencesAndNotesAsTheGoldenFiles)
{
    const calibratecase &g = GetParam();
    documentsread read;
    std::optional<error> unread = readdocuments(g.paths, {}, "", read);
    ASSERT_FALSE(unread) << unread->message;
    const std::vector<nodedoc> &docs = read.docs;
    std::vector<std::string> notes;
    referenceset s = calibrate(docs, g.bymodel, "MADE", notes);
    if (g.hosts == 0) {
        EXPECT_TRUE(s.groups.empty());
        expectgolden(g.golden, "");
    } else {
        ASSERT_EQ(s.groups.size(), 1u);
        EXPECT_EQ(s.groups[0].anymodel, !g.bymodel);
        EXPECT_FALSE(s.groups[0].figures.empty());
        for (const auto &[figure, ref] : s.groups[0].figures) {
            EXPECT_EQ(ref.hosts, g.hosts) << figure;
            EXPECT_TRUE(ref.low <= ref.center && ref.center <= ref.high) << figure;
        }
        expectgolden(g.golden, formatreferences(s));
    }
    if (updatinggolden())
        return;  // standard error is papiprobes' own: golden.sh rewrites it
    std::string want, wantunread, line;
    std::istringstream golden(readfile(std::string("golden/") + g.golden + ".stderr"));
    const std::string prefix = "papiprobes: calibrate: ", left = " (left out)", last = "no group has ";
    while (std::getline(golden, line)) {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        line.erase(0, prefix.size());
        bool unread = line.size() >= left.size() && line.compare(line.size() - left.size(), left.size(), left) == 0;
        if (unread)
            wantunread += line + "\n";
        else if (line.compare(0, last.size(), last) != 0)
            want += line + "\n";
    }
    std::string got, gotunread;
    for (const std::string &n : notes)
        got += n + "\n";
    for (const std::string &n : read.notes)
        gotunread += n + "\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(gotunread, wantunread);
}

INSTANTIATE_TEST_SUITE_P(
    Calibrate, CalibrateGolden,
    testing::Values(calibratecase{"calibrate.json", {"today"}, true, 6},
                    calibratecase{"calibrate-none.json", {"today"}, false, 8},
                    calibratecase{"calibrate-fewer.out", {"today/b01.json", "today/b02.json", "today/b05.json"}, true, 0}),
    [](const testing::TestParamInfo<calibratecase> &i) {
        std::string name = i.param.golden;
        std::replace(name.begin(), name.end(), '.', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
