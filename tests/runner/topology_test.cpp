// The node's topology as hwloc reads it from fake topologies, the units
// -c each and -c LIST make of it, which of them run side by side, the
// outlier rule among a node's units, and running several children at once.
#include "measure/child.h"
#include "judge/references.h"
#include "judge/unitfaults.h"
#include "judge/verdict.h"
#include "commands/runoptions.h"
#include "runargs.h"
#include "machine/topology.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// A topology lstopo-no-graphics makes from its synthetic description
// ("pack:2 l3:1 core:4 pu:2"), read by hwloc in its place, with kinds
// (<cpukind> elements) added.
static std::vector<cpuplace> faketopology(const std::string &synthetic, const std::string &kinds = "")
{
    char dir[] = "/tmp/topologytest.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string xml = std::string(dir) + "/topology.xml";
    std::string cmd = "lstopo-no-graphics --input '" + synthetic + "' --of xml '" + xml + "' 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    if (!kinds.empty()) {
        std::string add = "sed -i 's|</topology>|" + kinds + "</topology>|' '" + xml + "'";
        EXPECT_EQ(system(add.c_str()), 0) << add;
    }
    setenv("HWLOC_XMLFILE", xml.c_str(), 1);
    setenv("HWLOC_THISSYSTEM", "1", 1);
    result<std::vector<cpuplace>> places = readtopology();
    unsetenv("HWLOC_XMLFILE");
    unsetenv("HWLOC_THISSYSTEM");
    system(("rm -rf '" + std::string(dir) + "'").c_str());
    EXPECT_TRUE(places) << (places ? "" : places.failure().message);
    return places ? *places : std::vector<cpuplace>{};
}

static std::vector<int> cpusof(const std::vector<cpuplace> &units)
{
    std::vector<int> cpus;
    for (const cpuplace &u : units)
        cpus.push_back(u.cpu);
    return cpus;
}

TEST(Topology, CoresAndCacheDomainsOfAFakeNode)
{
    // 2 packages, each its own L3, of 4 cores with 2 hardware threads.
    std::vector<cpuplace> places = faketopology("pack:2 l3:1 core:4 pu:2");
    ASSERT_EQ(places.size(), 16u);
    for (int cpu = 0; cpu < 16; cpu++) {
        EXPECT_EQ(places[cpu].cpu, cpu);
        EXPECT_EQ(places[cpu].core, cpu / 2) << cpu;
        EXPECT_EQ(places[cpu].cache, cpu / 8) << cpu;
    }
    std::vector<int> all(16);
    for (int i = 0; i < 16; i++)
        all[i] = i;
    EXPECT_EQ(cpusof(eachunits(places, all, unitkind::core)), (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14}));
    EXPECT_EQ(cpusof(eachunits(places, all, unitkind::cache)), (std::vector<int>{0, 8}));
    // Only the CPUs this process may run on, as Slurm's cgroup leaves them.
    EXPECT_EQ(cpusof(eachunits(places, {1, 3, 9, 12, 13}, unitkind::core)), (std::vector<int>{1, 3, 9, 12}));
    EXPECT_EQ(cpusof(eachunits(places, {1, 3, 9, 12, 13}, unitkind::cache)), (std::vector<int>{1, 9}));
    EXPECT_TRUE(eachunits(places, {40}, unitkind::core).empty()) << "a CPU hwloc does not know";

    // The last level is the deepest cache that holds data, L2 here.
    places = faketopology("pack:1 l2:4 core:2 pu:1");
    ASSERT_EQ(places.size(), 8u);
    EXPECT_EQ(places[5].core, 5);
    EXPECT_EQ(places[5].cache, 2);
    EXPECT_EQ(cpusof(eachunits(places, {0, 1, 2, 3, 4, 5, 6, 7}, unitkind::cache)), (std::vector<int>{0, 2, 4, 6}));

    // Over L2s of a core each, the L3 of each package is the last level:
    // the sweep runs once per package, not once per core side by side.
    places = faketopology("pack:2 l3:1 l2:4 core:1 pu:2");
    ASSERT_EQ(places.size(), 16u);
    EXPECT_EQ(places[7].cache, 0);
    EXPECT_EQ(places[8].cache, 1);
    std::vector<cpuplace> domains = eachunits(places, all, unitkind::cache);
    EXPECT_EQ(cpusof(domains), (std::vector<int>{0, 8}));
    EXPECT_EQ(sidebyside(domains, unitkind::cache), (std::vector<std::vector<size_t>>{{0, 1}}));

    // Without caches the node is one domain.
    places = faketopology("pack:2 core:2 pu:1");
    ASSERT_EQ(places.size(), 4u);
    EXPECT_FALSE(places[3].cache.has_value());
    EXPECT_EQ(cpusof(eachunits(places, {0, 1, 2, 3}, unitkind::cache)), (std::vector<int>{0}));
    EXPECT_EQ(cpusof(eachunits(places, {0, 1, 2, 3}, unitkind::core)), (std::vector<int>{0, 1, 2, 3}));
}

// A topology whose hardware threads name one CPU more than once (all of
// them CPU 0 here, or two of four) is refused: its units would run side by
// side on that CPU and the metrics would hold one series twice.
TEST(Topology, OneCpuTwiceIsRefused)
{
    char dir[] = "/tmp/topologytest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir, xml = d + "/topology.xml";
    ASSERT_EQ(system(("lstopo-no-graphics --input 'core:4 pu:1' --of xml '" + d + "/good.xml' 2>/dev/null").c_str()), 0);
    setenv("HWLOC_XMLFILE", xml.c_str(), 1);
    setenv("HWLOC_THISSYSTEM", "1", 1);
    // Every PU made CPU 0, or only the third made CPU 1: the CPU named twice.
    const std::pair<const char *, int> cases[] = {
        {"/type=\"PU\"/ s/os_index=\"[0-9]*\"/os_index=\"0\"/", 0},
        {"/type=\"PU\"/ s/os_index=\"2\"/os_index=\"1\"/", 1},
    };
    for (const auto &[edit, twice] : cases) {
        std::string cmd = "sed '" + std::string(edit) + "' '" + d + "/good.xml' >'" + xml + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        result<std::vector<cpuplace>> places = readtopology();
        ASSERT_FALSE(places) << edit << ": " << places->size() << " CPUs read";
        EXPECT_EQ(places.failure().message, "the node's topology from " + xml +
                                                ", which HWLOC_XMLFILE names, has CPU " + std::to_string(twice) +
                                                " more than once")
            << edit;
    }
    unsetenv("HWLOC_XMLFILE");
    unsetenv("HWLOC_THISSYSTEM");
    system(("rm -rf '" + d + "'").c_str());
}

TEST(Topology, SideBySideOnlyWhereNothingMeasuredIsShared)
{
    std::vector<cpuplace> places = faketopology("pack:2 l3:1 core:4 pu:2");
    // 0 and 1 share a core, 0 and 2 a cache domain; 99 is unknown.
    std::vector<cpuplace> units = listunits(places, {0, 1, 2, 8, 9, 99});
    EXPECT_FALSE(units[5].core.has_value());
    using groups = std::vector<std::vector<size_t>>;
    EXPECT_EQ(sidebyside(units, unitkind::core), (groups{{0, 2, 3}, {1, 4}, {5}}));
    EXPECT_EQ(sidebyside(units, unitkind::cache), (groups{{0, 3}, {1, 4}, {2}, {5}}));
    EXPECT_EQ(sidebyside(eachunits(places, {0, 1, 2, 3, 4, 5, 6, 7, 8}, unitkind::core), unitkind::core),
              (groups{{0, 1, 2, 3, 4}}));
    // An unknown unit first: the known ones after it still keep away from it.
    units = listunits(places, {99, 0, 2, 98, 8});
    EXPECT_EQ(sidebyside(units, unitkind::core), (groups{{0}, {1, 2, 4}, {3}}));
    EXPECT_EQ(sidebyside(units, unitkind::cache), (groups{{0}, {1, 4}, {2}, {3}}));
    EXPECT_TRUE(sidebyside({}, unitkind::core).empty());
}

TEST(Topology, CpuLists)
{
    struct {
        const char *text;
        std::optional<std::vector<int>> cpus;
    } cases[] = {
        {"0,8-11", std::vector<int>{0, 8, 9, 10, 11}},
        {"5,1,5,0-1", std::vector<int>{0, 1, 5}},
        {"3-3", std::vector<int>{3}},
        {"", std::nullopt},
        {",", std::nullopt},
        {"1,", std::nullopt},
        {"1,,2", std::nullopt},
        {"1-", std::nullopt},
        {"-1", std::nullopt},
        {"3-1", std::nullopt},
        {"1-2-3", std::nullopt},
        {"a,1", std::nullopt},
        {" 1,2", std::nullopt},
        {"0-999999999", std::nullopt},
        {"99999999999,1", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parsecpulist(c.text), c.cpus) << "'" << c.text << "'";
}

TEST(Topology, CpuOption)
{
    std::vector<int> allowed = {0, 1, 2, 3, 8};
    runoptions o;
    std::string error;
    ASSERT_TRUE(parse({"-c", "each"}, allowed, o, error)) << error;
    EXPECT_EQ(o.cpus, cpumode::each);
    EXPECT_FALSE(o.cpu.has_value());
    o = {};
    ASSERT_TRUE(parse({"-c", "0,2-3"}, allowed, o, error)) << error;
    EXPECT_EQ(o.cpus, cpumode::list);
    EXPECT_EQ(o.cpulist, (std::vector<int>{0, 2, 3}));
    // One number is -c N as before: every run pinned to it.
    o = {};
    ASSERT_TRUE(parse({"-c", "2"}, allowed, o, error)) << error;
    EXPECT_EQ(o.cpus, cpumode::pinned);
    EXPECT_EQ(o.cpu, 2);
    o = {};
    EXPECT_FALSE(parse({"-c", "0,4"}, allowed, o, error));
    EXPECT_EQ(error, "CPU 4 of '0,4' is not one this process may run on");
    EXPECT_FALSE(parse({"-c", "0,,1"}, allowed, o, error));
    EXPECT_EQ(error, "-c takes a CPU, none, each or a list such as 0,8-15, not '0,,1'");
    EXPECT_FALSE(parse({"-c", "every"}, allowed, o, error));
}

// A program's units with the given medians of its one derived figure.
static programresult withmedians(const std::vector<figure> &medians, const std::string &key = "cycles_per_iteration")
{
    programresult p;
    p.program = "spinprobe-small";
    p.derived = {{key, derivedresult{}}};
    int cpu = 0;
    for (const figure &m : medians) {
        unitresult u;
        u.cpu = cpu++;
        derivedresult d;
        d.median = m;
        u.result.derived = {{key, d}};
        p.units.push_back(u);
    }
    return p;
}

static std::vector<int> outliers(const programresult &p)
{
    std::vector<int> cpus;
    for (const unitresult &u : p.units)
        if (u.result.derived[0].second.outlier)
            cpus.push_back(u.cpu);
    return cpus;
}

TEST(Topology, UnitOutliersByMergesRule)
{
    // Median 1, MAD 0: the 5 % floor, 0.95 to 1.05.
    programresult p = withmedians({1.0, 1.0, 1.0, 1.06, 1.0, 0.96, std::nullopt});
    judgeunits(p);
    EXPECT_EQ(outliers(p), (std::vector<int>{3}));
    ASSERT_EQ(p.kinds.size(), 1u) << "no kinds known: one group of every unit";
    ASSERT_EQ(p.kinds[0].spread.size(), 1u);
    EXPECT_TRUE(p.kinds[0].spread[0].second.judged);
    EXPECT_DOUBLE_EQ(p.kinds[0].spread[0].second.median, 1.0);
    EXPECT_DOUBLE_EQ(p.kinds[0].spread[0].second.low, 0.95);
    EXPECT_DOUBLE_EQ(p.kinds[0].spread[0].second.high, 1.05);
    EXPECT_TRUE(unitatfault(p.units[3]));
    EXPECT_FALSE(unitatfault(p.units[5]));
    // A wide spread: six MADs. Medians 1, 2, 3, 4, 100: median 3, MAD 1.
    p = withmedians({1, 2, 3, 4, 100});
    judgeunits(p);
    EXPECT_EQ(outliers(p), (std::vector<int>{4}));
    // A few misses more or less of 10^6 iterations are counting noise, as
    // in merge: 3 sqrt(10) + 1 misses either way of a median of 10.
    p = withmedians({1e-5, 1e-5, 1e-5, 1e-5, 4e-6, 1.5e-5, 2e-4}, "l3_tcm_per_iteration");
    judgeunits(p);
    EXPECT_EQ(outliers(p), (std::vector<int>{6})) << "MAD 0: the 5 % alone would call 4e-06 and 1.5e-05 outliers";
    // Three units with a median, the rule's minimum, are judged.
    p = withmedians({1.0, 1.5, std::nullopt, 1.0});
    judgeunits(p);
    EXPECT_EQ(outliers(p), (std::vector<int>{1}));
    EXPECT_TRUE(p.kinds[0].spread[0].second.judged);
    // Two units with a median are no verdict: neither is the odd one.
    p = withmedians({1.0, 2.0, std::nullopt});
    judgeunits(p);
    EXPECT_TRUE(outliers(p).empty());
    EXPECT_FALSE(p.kinds[0].spread[0].second.judged);
}

// A node's exit status weighs every unit as well as the node's figures:
// one unit outside its range is a fault wherever it comes in the list,
// even where too few units are there to judge one against the others.
TEST(Topology, EveryUnitDecidesTheExitStatus)
{
    // ghz of each unit, in the order -c named them; 0.2 is outside 0.3 to 7.
    auto node = [](const std::vector<std::pair<int, double>> &units, double nodeghz) {
        programresult p;
        p.program = "spinprobe-small";
        derivedresult d;
        d.low = 0.3;
        d.high = 7;
        d.median = nodeghz;
        d.judged = judge(range{true, 0.3, 7}, nodeghz);
        p.derived = {{"ghz", d}};
        for (auto [cpu, ghz] : units) {
            unitresult u;
            u.cpu = cpu;
            d.median = ghz;
            d.judged = judge(range{true, 0.3, 7}, ghz);
            u.result.derived = {{"ghz", d}};
            p.units.push_back(u);
        }
        judgeunits(p);
        runresults r;
        r.programs = {p};
        return r;
    };
    struct {
        const char *name;
        runresults r;
        int status;
    } cases[] = {
        {"-c 0,4, CPU 4 outside, too few to judge as a node's units", node({{0, 2}, {4, 0.2}}, 1.1), 4},
        {"-c 4,0,6, the first unit outside", node({{4, 0.2}, {0, 2}, {6, 2}}, 2), 4},
        {"-c 4,0,6, every unit sound", node({{4, 2}, {0, 2}, {6, 2}}, 2), 0},
        {"the node's figure outside, its units sound", node({{0, 2}, {4, 2}}, 0.2), 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exitstatusof(c.r), c.status) << c.name;
}

// Each unit is judged against the site references as the node is: the
// health check's -c each would miss a core 20 % slow otherwise.
TEST(Topology, UnitsAgainstTheSiteReferences)
{
    referenceset s;
    referencegroup g;
    g.key = {"Test CPU", kindof(std::nullopt)};
    g.figures["spinprobe-small.ghz"] = reference{2.5, 2.375, 2.625, 16};
    s.groups = {g};
    programresult p = withmedians({2.5, 2.0, 2.5}, "ghz");
    p.derived[0].second.median = 2.5;
    for (unitresult &u : p.units)
        u.result.derived[0].second.judged = verdict::expected;
    p.derived[0].second.judged = verdict::expected;
    runresults r;
    r.cpumodel = "Test CPU";
    r.programs = {p};
    applyreferences(r, s, "refs.json");
    const derivedresult &slow = r.programs[0].units[1].result.derived[0].second;
    EXPECT_EQ(slow.judged, verdict::outside);
    EXPECT_EQ(slow.missedrange, missed::reference);
    EXPECT_EQ(r.programs[0].units[0].result.derived[0].second.judged, verdict::expected);
    EXPECT_EQ(r.programs[0].derived[0].second.judged, verdict::expected);
    EXPECT_TRUE(unitatfault(r.programs[0].units[1]));
    EXPECT_EQ(exitstatusof(r), 4);
}

// Units of two kinds are judged apart: efficiency cores at 1.3 cycles per
// iteration are no outliers of performance cores at 1, a performance core
// at 1.3 is, and a kind of two units gets no verdict of its own.
TEST(Topology, UnitsJudgedAmongTheirOwnKind)
{
    programresult p = withmedians({1.0, 1.0, 1.3, 1.0, 1.0, 1.3, 1.3, 1.3, 1.31, 2.0});
    const char *kinds[] = {"IntelCore", "IntelCore", "IntelCore", "IntelCore", "IntelCore",
                           "IntelAtom", "IntelAtom", "IntelAtom", "IntelAtom", "fast"};
    int ranks[] = {1, 1, 1, 1, 1, 0, 0, 0, 0, 2};
    for (size_t i = 0; i < p.units.size(); i++) {
        p.units[i].kind = kinds[i];
        p.units[i].kindrank = ranks[i];
    }
    judgeunits(p);
    EXPECT_EQ(outliers(p), (std::vector<int>{2}));
    // The most performant kind first.
    ASSERT_EQ(p.kinds.size(), 3u);
    EXPECT_EQ(p.kinds[0].kind, "fast");
    EXPECT_EQ(p.kinds[1].units, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_DOUBLE_EQ(p.kinds[2].spread[0].second.median, 1.3);
    EXPECT_FALSE(p.kinds[0].spread[0].second.judged) << "one unit: the model and references only";
    EXPECT_EQ(peerswords(p, p.kinds[1]), "the node's 5 IntelCore units");
    EXPECT_EQ(groupof(p, 6), &p.kinds[2]);
}

// hwloc's kinds as each CPU's: named, ranked, null outside every kind and
// on a node of one kind nothing names.
TEST(Topology, EachCpusKindFromHwloc)
{
    std::vector<cpuplace> places = faketopology(
        "pack:1 core:6 pu:1",
        "<cpukind cpuset=\"0x00000030\" forced_efficiency=\"0\"><info name=\"CoreType\" value=\"IntelAtom\"/></cpukind>"
        "<cpukind cpuset=\"0x00000007\" forced_efficiency=\"1\"><info name=\"CoreType\" value=\"IntelCore\"/>"
        "<info name=\"FrequencyMaxMHz\" value=\"4900\"/></cpukind>");
    ASSERT_EQ(places.size(), 6u);
    EXPECT_EQ(places[0].kind, "IntelCore");
    EXPECT_EQ(places[0].kindrank, 1);
    EXPECT_EQ(places[4].kind, "IntelAtom");
    EXPECT_EQ(places[4].kindrank, 0);
    EXPECT_EQ(places[3].kind, std::nullopt) << "in no kind";
    places = faketopology("pack:1 core:4 pu:1", "<cpukind cpuset=\"0x0000000f\"><info name=\"LinuxCapacity\" "
                                                "value=\"1024\"/></cpukind>");
    EXPECT_EQ(places[0].kind, std::nullopt);
    places = faketopology("pack:1 core:4 pu:1",
                          "<cpukind cpuset=\"0x0000000f\"><info name=\"FrequencyMaxMHz\" value=\"4200\"/></cpukind>");
    EXPECT_EQ(places[2].kind, "max 4200 MHz");
}

TEST(Topology, KindNamesTellKindsApart)
{
    auto kind = [](std::optional<std::string> type, std::optional<long> max, std::optional<long> base, int eff) {
        cpukind k;
        k.coretype = type;
        k.maxmhz = max;
        k.basemhz = base;
        k.efficiency = eff;
        return k;
    };
    // Hybrid with favoured performance cores: the type alone where it is
    // the kind's own, else with the frequency.
    EXPECT_EQ(kindnames({kind("IntelAtom", 3800, std::nullopt, 0), kind("IntelCore", 4700, std::nullopt, 1),
                         kind("IntelCore", 5000, std::nullopt, 2)}),
              (std::vector<std::string>{"IntelAtom", "IntelCore max 4700 MHz", "IntelCore max 5000 MHz"}));
    // Favoured cores by frequency alone.
    EXPECT_EQ(kindnames({kind(std::nullopt, 4200, 2000, 0), kind(std::nullopt, 4500, 2000, 1)}),
              (std::vector<std::string>{"max 4200 MHz", "max 4500 MHz"}));
    EXPECT_EQ(kindnames({kind(std::nullopt, std::nullopt, 2000, 0), kind(std::nullopt, std::nullopt, 2400, 1)}),
              (std::vector<std::string>{"base 2000 MHz", "base 2400 MHz"}));
    // Nothing tells them apart: the rank, or the order where hwloc cannot rank.
    EXPECT_EQ(kindnames({kind(std::nullopt, 4200, std::nullopt, 0), kind(std::nullopt, 4200, std::nullopt, 1)}),
              (std::vector<std::string>{"max 4200 MHz", "kind 1"}));
    EXPECT_EQ(kindnames({kind(std::nullopt, std::nullopt, std::nullopt, -1), kind("", std::nullopt, std::nullopt, -1)}),
              (std::vector<std::string>{"kind 0", "kind 1"}));
}

TEST(Topology, ChildrenRunAtOnceEachWithItsOwnLimit)
{
    // Each waits for the other's file: only together do both end.
    char dir[] = "/tmp/childrentest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    auto meet = [&](const char *mine, const char *theirs) {
        childspec c;
        c.argv = {"/bin/sh", "-c",
                  "touch " + d + "/" + mine + "; i=0; while [ ! -e " + d + "/" + theirs +
                      " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; [ -e " + d + "/" + theirs + " ] && echo met"};
        return c;
    };
    childspec slow;
    slow.argv = {"/bin/sleep", "30"};
    slow.timeout = 0.3;
    std::vector<childresult> r = runchildren({meet("a", "b"), slow, meet("b", "a")});
    system(("rm -rf '" + d + "'").c_str());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].out, "met\n");
    EXPECT_EQ(r[2].out, "met\n");
    EXPECT_EQ(r[0].exitstatus, 0);
    EXPECT_FALSE(r[0].timedout);
    EXPECT_TRUE(r[1].timedout) << "its own limit, not the others'";
    EXPECT_EQ(r[1].signal, SIGKILL);
    // One that cannot start does not keep the others from running.
    childspec missing;
    missing.argv = {"/nonexistent/probe"};
    childspec echo;
    echo.argv = {"/bin/echo", "here"};
    r = runchildren({missing, echo});
    ASSERT_TRUE(r[0].spawnerror);
    EXPECT_EQ(r[0].spawnerror->message, "cannot run /nonexistent/probe: No such file or directory");
    EXPECT_EQ(r[1].out, "here\n");
}

// A child's process group ends with it: what a program leaves running
// behind it (here a sleep in the background) is killed when the program
// ends, on its own or past its limit, one child or several at once.
TEST(Topology, WhatAChildLeavesRunningEndsWithIt)
{
    childspec leaves;
    leaves.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; exit 1"};
    childspec hangs;
    hangs.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; exec sleep 300"};
    hangs.timeout = 0.5;
    std::vector<childresult> r = runchildren({leaves, leaves, hangs});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].exitstatus, 1);
    EXPECT_TRUE(r[2].timedout);
    for (const childresult &c : r) {
        pid_t left = atoi(c.out.c_str());
        ASSERT_GT(left, 1) << c.out;
        // Killed, it is gone once init reaps it: at most a zombie meanwhile.
        std::string state = "?";
        for (int i = 0; i < 100; i++) {
            FILE *f = fopen(("/proc/" + std::to_string(left) + "/stat").c_str(), "r");
            if (!f) {
                state = "gone";
                break;
            }
            char buf[512] = "";
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            const char *close = strrchr(buf, ')');
            state = n > 0 && close && close[1] ? std::string(1, close[2]) : "?";
            if (state == "Z")
                break;
            usleep(50000);
        }
        EXPECT_TRUE(state == "gone" || state == "Z") << "pid " << left << " left running, state " << state;
        if (state != "gone" && state != "Z")
            kill(left, SIGKILL);
    }
}
