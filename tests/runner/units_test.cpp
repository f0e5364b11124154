// papiprobes run -c each and -c LIST on a fake topology (hwloc reads it
// from HWLOC_XMLFILE, binding still acts on this machine's CPUs) laid on
// the CPUs the test may run on, with the stand-in giving counts by the CPU
// a process runs on: planted faults are named with their CPU, and a sound
// node passes.
#include "fakenode.h"
#include "measure/child.h"
#include "machine/topology.h"
#include "core/numbers.h"
#include "runprog.h"
#include "machine/affinity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

// Counts the model finds expected for runs runs of each: the sweep runs
// first, on its units (one a cache domain), then the small spin probe on
// its own.
static std::vector<std::string> sound(int runs, size_t sweepunits = 2)
{
    std::string counts = "PAPISTUB_PERRUN_COUNTS=", clock = "PAPISTUB_PERRUN_CLOCK=";
    for (size_t i = 0; i < sweepunits * runs; i++) {
        counts += "20971520,4|";
        clock += "1000000,1500000|";
    }
    return {counts + "1000000,10", clock + "0,500"};
}

// A test that needs more CPUs than this process may use skips, saying how
// many it needs.
#define NEEDCPUS(n)                                                                                            \
    if (node.cpus.size() < (n))                                                                                \
    GTEST_SKIP() << "needs " << (n) << " CPUs to run on, this process may use " << allowedcpus().size()

// Each test's fake node is made of the CPUs it may use.
class Units : public testing::Test {
protected:
    std::string dir, xml;
    fakenode node;
    std::vector<int> spin, sweep;  // the units of -c each: cores, cache domains
    void SetUp() override
    {
        char t[] = "/tmp/unitstest.XXXXXX";
        dir = mkdtemp(t);
        xml = dir + "/topology.xml";
        node = unitsnode(allowedcpus());
        ASSERT_EQ(writefakenode(xml, node.synthetic(), node.cpus), "");
        spin = node.coreunits();
        sweep = node.cacheunits();
    }
    void TearDown() override
    {
        if (!dir.empty())
            system(("rm -rf '" + dir + "'").c_str());
    }

    runresult run(std::vector<std::string> args, std::vector<std::string> env, const std::string &prog = PAPIPROBES)
    {
        env.insert(env.end(), {"HWLOC_XMLFILE=" + xml, "HWLOC_THISSYSTEM=1", "PAPISTUB_RUNFILE=" + dir + "/runs"});
        unlink((dir + "/runs").c_str());
        if (prog == PAPIPROBES)
            args.insert(args.begin(), "run");
        return runstub(prog, env, args);
    }
};

static std::string commas(const std::vector<int> &cpus)
{
    std::string text;
    for (int c : cpus)
        text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

static std::vector<int> unitcpus(const json &program)
{
    std::vector<int> cpus;
    for (const json &u : program["units"])
        cpus.push_back(u["cpu"]);
    return cpus;
}

static const json &unitof(const json &program, int cpu)
{
    for (const json &u : program["units"])
        if (u["cpu"] == cpu)
            return u;
    static const json none;
    ADD_FAILURE() << "no unit on CPU " << cpu;
    return none;
}

TEST_F(Units, ASoundNodePassesWithNoUnitAtFault)
{
    NEEDCPUS(3);
    ASSERT_EQ(sweep.size(), 2u);
    ASSERT_GE(spin.size(), 3u);
    runresult r = run({"-n", "2", "-c", "each", "-f", "json", "colsweep", "spinprobe-small"}, sound(2));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["cpus"], "each");
    EXPECT_TRUE(doc["pinned_cpu"].is_null());
    const json &sweepdoc = doc["programs"][0], &spindoc = doc["programs"][1];
    // One core of every cache domain; one hardware thread of every core.
    EXPECT_EQ(unitcpus(sweepdoc), sweep);
    EXPECT_EQ(unitcpus(spindoc), spin);
    if (node.threads > 1) {
        EXPECT_LT(spin.size(), node.cpus.size()) << "a core's second thread is no unit";
    }
    // The last core, in the second cache domain.
    size_t last = std::find(node.cpus.begin(), node.cpus.end(), spin.back()) - node.cpus.begin();
    EXPECT_EQ(unitof(spindoc, spin.back())["core"], node.coreof(last));
    EXPECT_EQ(unitof(spindoc, spin.back())["core"], (int)spin.size() - 1);
    EXPECT_EQ(unitof(spindoc, spin.back())["cache_domain"], 1);
    EXPECT_EQ(unitof(sweepdoc, sweep[1])["cache_domain"], 1);
    // The node's summary over every unit's runs, as without units.
    EXPECT_EQ(spindoc["runs_requested"], 2 * spin.size());
    EXPECT_EQ(spindoc["runs_completed"], 2 * spin.size());
    EXPECT_EQ(spindoc["derived"]["cycles_per_iteration"]["median"], 1.0);
    EXPECT_EQ(spindoc["derived"]["cycles_per_iteration"]["verdict"], "expected");
    for (const json *p : {&sweepdoc, &spindoc})
        for (const json &u : (*p)["units"]) {
            EXPECT_EQ(u["runs_completed"], 2);
            EXPECT_TRUE(u["failure"].is_null());
            for (auto &[key, d] : u["derived"].items()) {
                EXPECT_EQ(d["outlier"], false) << key << " on CPU " << u["cpu"];
                EXPECT_NE(d["verdict"], "outside") << key << " on CPU " << u["cpu"];
            }
        }
    r = run({"-n", "1", "-c", "each", "colsweep", "spinprobe-small"}, sound(1));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("on every core and cache domain"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 units, CPUs " + cpulisttext(sweep) + ": none at fault"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(spin.size()) + " units, CPUs " + cpulisttext(spin) + ": none at fault"),
              std::string::npos)
        << r.out;
}

// One fault planted on one CPU, and how every format names it. In the
// texts, %cpu% is the planted unit's CPU and %units% the spin probe's
// units.
// A spin probe's fault goes on a core that is no unit of the sweep, so
// that the sweep's units stay sound.
enum plantedon { LASTCORE, FIRSTCORE, SECONDCACHE };

struct plant {
    const char *name;
    const char *program;
    plantedon on;
    std::string setting;  // PAPISTUB_ONCPU_%cpu%_X
    int status;
    std::string table;   // the table's line
    std::string csv;     // a CSV row, after host
    std::string reason;  // the drain reason the health check is given
    std::vector<std::string> prom;  // the samples of a unit at fault in -f prom
};

static std::string filled(std::string text, int cpu, size_t units)
{
    for (auto [key, value] : {std::pair<std::string, std::string>{"%cpu%", std::to_string(cpu)},
                              {"%units%", std::to_string(units)}})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

static const plant PLANTS[] = {
    {"CoreOffItsSiblings", "spinprobe-small", LASTCORE, "PAPISTUB_ONCPU_%cpu%_COUNTS=1500000,10", 4,
     "spinprobe-small on CPU %cpu%: cycles_per_iteration 1.5 off the node's %units% units: their median 1, normal 0.95 to 1.05\n",
     "spinprobe-small,%cpu%,,,outlier,cycles_per_iteration,outlier\r\n",
     "papiprobes: out spinprobe-small CPU %cpu% cycles_per_iteration median 1.5 off the node's %units% units, normal 0.95 to "
     "1.05",
     {"papiprobes_unit_outlier{program=\"spinprobe-small\",figure=\"cycles_per_iteration\",cpu=\"%cpu%\"} 1",
      // Its cycles over the same seconds: its clock too.
      "papiprobes_unit_outlier{program=\"spinprobe-small\",figure=\"ghz\",cpu=\"%cpu%\"} 1"}},
    // A crash: a fault of the core wherever a PMU is or is not.
    {"FailingCore", "spinprobe-small", FIRSTCORE, "PAPISTUB_ONCPU_%cpu%_SIGNAL=11", 1,
     "spinprobe-small on CPU %cpu%: failed on run 1, SIGSEGV:\n  killed by SIGSEGV\n",
     "spinprobe-small,%cpu%,,1,failure,killed by SIGSEGV,failed\r\n", "papiprobes: fail spinprobe-small CPU %cpu%: killed by SIGSEGV",
     {"papiprobes_unit_failed{program=\"spinprobe-small\",cpu=\"%cpu%\",reason=\"crashed\"} 1"}},
    // Counts the spin probe on that CPU takes as sound.
    {"CacheDomainOutsideTheModel", "colsweep", SECONDCACHE, "PAPISTUB_ONCPU_%cpu%_COUNTS=1000000,10", 4,
     "colsweep on CPU %cpu%: l1_dcm_per_element 0.0476837 outside 0.9 to 2.5\n",
     "colsweep,%cpu%,,,outside,l1_dcm_per_element,outside\r\n",
     "papiprobes: out colsweep CPU %cpu% l1_dcm_per_element median 0.0476837158203125 outside 0.9 to 2.5",
     {"papiprobes_unit_figure_outside{program=\"colsweep\",figure=\"l1_dcm_per_element\",cpu=\"%cpu%\"} 1"}},
};

// Its name, not its bytes, in ctest's list.
static void PrintTo(const plant &p, std::ostream *os)
{
    *os << p.name;
}

class Planted : public Units, public testing::WithParamInterface<plant> {};

TEST_P(Planted, NamedWithItsCpuInEveryFormat)
{
    NEEDCPUS(3);
    const plant &p = GetParam();
    int cpu = p.on == LASTCORE ? node.lonecores().back() : p.on == FIRSTCORE ? node.lonecores()[0] : sweep[1];
    auto fill = [&](const std::string &text) { return filled(text, cpu, spin.size()); };
    std::vector<std::string> env = sound(2);
    env.push_back(fill(p.setting));
    std::vector<std::string> args = {"-n", "2", "-c", "each", "colsweep", "spinprobe-small"};

    runresult r = run(args, env);
    EXPECT_EQ(r.status, p.status) << r.out << r.err;
    EXPECT_NE(r.out.find(fill(p.table)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 at fault, CPU " + std::to_string(cpu) + "\n"), std::string::npos) << r.out;

    args.insert(args.begin(), {"-f", "json"});
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    json doc = json::parse(r.out);
    // The only unit at fault is the planted one.
    for (const json &program : doc["programs"])
        for (const json &u : program["units"]) {
            bool fault = !u["failure"].is_null();
            for (auto &[key, d] : u["derived"].items())
                fault = fault || d["outlier"] == true || d["verdict"] == "outside";
            EXPECT_EQ(fault, program["program"] == p.program && u["cpu"] == cpu)
                << program["program"] << " on CPU " << u["cpu"];
        }
    const json &program = doc["programs"][std::string(p.program) == "colsweep" ? 0 : 1];
    if (p.status == 1) {
        EXPECT_EQ(program["failure"]["cpu"], cpu) << "the node's failure is its unit's";
        EXPECT_EQ(unitof(program, cpu)["failure"]["run"], 1);
        EXPECT_EQ(unitof(program, cpu)["runs_completed"], 0);
        EXPECT_EQ(program["runs_completed"], 2 * spin.size() - 2) << "the other units' runs went on";
    }

    args[1] = "csv";
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.out.rfind("host,program,cpu,kind,run,figure,value,verdict\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("," + fill(p.csv)), std::string::npos) << r.out;

    // One series per unit and figure; of the units' verdicts only the
    // planted unit's is 1.
    args[1] = "prom";
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    std::vector<std::string> faults, want;
    std::istringstream samples(r.out);
    for (std::string l; std::getline(samples, l);)
        for (const char *verdict : {"papiprobes_unit_outlier{", "papiprobes_unit_figure_outside{", "papiprobes_unit_failed{"})
            if (l.rfind(verdict, 0) == 0 && l.compare(l.size() - 2, 2, " 1") == 0)
                faults.push_back(l);
    for (const std::string &sample : p.prom)
        want.push_back(fill(sample));
    EXPECT_EQ(faults, want) << r.out;
    EXPECT_NE(r.out.find("papiprobes_unit_cycles_per_iteration{program=\"spinprobe-small\",cpu=\"" +
                         std::to_string(spin[0]) + "\"} 1\n"),
              std::string::npos);

    // The reason the health check drains for, the runner's words.
    std::string reason = dir + "/reason";
    args.insert(args.begin(), {"--drain-reason", reason});
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    std::ifstream in(reason);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, fill(p.reason));
}

INSTANTIATE_TEST_SUITE_P(Units, Planted, testing::ValuesIn(PLANTS),
                         [](const testing::TestParamInfo<plant> &i) { return std::string(i.param.name); });

// The node's status weighs every unit, judged by the model, against the
// node's other units (from 3 of them, the rule's minimum) and against the
// site references, wherever the unit comes in the list; in each case the
// node's own figure, over every unit's runs, is sound.
TEST_F(Units, EveryUnitIsWeighed)
{
    NEEDCPUS(3);
    ASSERT_GE(spin.size(), 3u);
    int a = spin[0], b = spin[1], c = spin[2];
    std::string slow = "PAPISTUB_ONCPU_" + std::to_string(b) + "_CLOCK=0,5000";  // 0.2 GHz, below 0.3
    // A band narrower than the outlier rule's 5 %, for every CPU model.
    std::string refs = dir + "/refs.json";
    std::ofstream(refs) << json({{"tool", "papiprobes"}, {"references", 1}, {"made", "2026-12-18T20:00:00Z"},
                                 {"groups", {{{"cpu_model", nullptr}, {"kind", "measured"},
                                              {"figures", {{"spinprobe-small.ghz", {{"center", 2.0}, {"low", 1.99},
                                                                                     {"high", 2.01}, {"hosts", 16}}}}}}}}})
                               .dump();
    struct {
        const char *name;
        std::vector<int> cpus;  // -c LIST; none: -c each
        std::string setting;    // PAPISTUB_ONCPU_B_X
        const char *figure;
        const char *fault;  // outside (the model), outlier, reference
    } cases[] = {
        {"two units, the second outside the model", {a, b}, slow, "ghz", "outside"},
        {"three units, the first outside the model", {b, a, c}, slow, "ghz", "outside"},
        {"three units, one off the others", {a, b, c}, "PAPISTUB_ONCPU_" + std::to_string(b) + "_COUNTS=1500000,10",
         "cycles_per_iteration", "outlier"},
        // 1 % slow: no outlier, but outside the reference.
        {"every core, one outside the site reference", {}, "PAPISTUB_ONCPU_" + std::to_string(b) + "_COUNTS=990000,10",
         "ghz", "reference"},
    };
    for (const auto &k : cases) {
        std::vector<std::string> args = {"-n", "1", "-c", k.cpus.empty() ? "each" : commas(k.cpus), "spinprobe-small"};
        if (k.cpus.empty())
            args.insert(args.begin(), {"--references", refs});
        std::vector<std::string> env = {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500", k.setting};
        runresult r = run(args, env);
        EXPECT_EQ(r.status, 4) << k.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("none at fault"), std::string::npos) << k.name << "\n" << r.out;
        EXPECT_NE(r.out.find("1 at fault, CPU " + std::to_string(b) + "\n"), std::string::npos) << k.name << "\n" << r.out;

        args.insert(args.begin(), {"-f", "json"});
        r = run(args, env);
        ASSERT_EQ(r.status, 4) << k.name << ": " << r.err;
        json doc = json::parse(r.out);
        const json &spindoc = doc["programs"][0];
        EXPECT_EQ(spindoc["derived"][k.figure]["verdict"], "expected") << k.name << ": the node's own figure";
        const json &d = unitof(spindoc, b)["derived"][k.figure];
        if (std::string(k.fault) == "outlier") {
            EXPECT_EQ(d["outlier"], true) << k.name << ": " << d;
        } else {
            EXPECT_EQ(d["verdict"], "outside") << k.name << ": " << d;
            EXPECT_EQ(d["missed"], std::string(k.fault) == "outside" ? "model" : "reference") << k.name << ": " << d;
        }
    }
}

// Every CPU but the node's first: the first core's and cache domain's
// units move to their next CPU.
TEST_F(Units, OnlyTheCpusTheRunnerMayUse)
{
    NEEDCPUS(2);
    std::vector<int> allowed(node.cpus.begin() + 1, node.cpus.end());
    runresult r = run({"-c", commas(allowed), PAPIPROBES, "run", "-n", "1", "-c", "each", "-f", "json", "colsweep",
                       "spinprobe-small"},
                      sound(1, node.cacheunits(allowed).size()), "/usr/bin/taskset");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(unitcpus(doc["programs"][0]), node.cacheunits(allowed));
    EXPECT_EQ(unitcpus(doc["programs"][1]), node.coreunits(allowed));
    EXPECT_EQ(unitcpus(doc["programs"][0])[0], node.cpus[1]);
}

// Two cores of two threads, as far as the CPUs go: the first core's
// threads on 2 CPUs, and the second core's first on 3.
TEST_F(Units, AListRunsOnExactlyItsCpusSiblingsOneAfterTheOther)
{
    NEEDCPUS(2);
    fakenode pairs;
    pairs.cores = 2;
    pairs.threads = 2;
    pairs.cpus = node.cpus;
    pairs.cpus.resize(std::min(node.cpus.size(), (size_t)4));
    xml = dir + "/pairs.xml";
    ASSERT_EQ(writefakenode(xml, pairs.synthetic(), pairs.cpus), "");
    std::string affinity = dir + "/affinity";
    runresult r = run({"-n", "2", "-c", commas(pairs.cpus), "-f", "json", "spinprobe-small"},
                      {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500", "PAPISTUB_AFFINITY=" + affinity});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["cpus"], cpulisttext(pairs.cpus));
    EXPECT_EQ(unitcpus(doc["programs"][0]), pairs.cpus);
    // Each run pinned to one CPU of the list. The cores' first threads run
    // side by side, then their second: siblings share their core's
    // counters and clock.
    std::ifstream in(affinity);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 2 * pairs.cpus.size());
    size_t cores = (pairs.cpus.size() + 1) / 2;
    std::multiset<std::string> first(lines.begin(), lines.begin() + 2 * cores),
        second(lines.begin() + 2 * cores, lines.end()), firstthreads, secondthreads;
    for (size_t i = 0; i < pairs.cpus.size(); i++)
        for (int run = 0; run < 2; run++)
            (i % 2 ? secondthreads : firstthreads).insert("affinity " + std::to_string(pairs.cpus[i]));
    EXPECT_EQ(first, firstthreads);
    EXPECT_EQ(second, secondthreads);
}

TEST_F(Units, EachNeedsACpuTheTopologyKnows)
{
    // Two CPUs above every one this process may run on; it runs on two
    // others (or its one).
    std::string small = dir + "/small.xml";
    int above = allowedcpus().back() + 1;
    ASSERT_EQ(writefakenode(small, "pack:1 core:2 pu:1", {above, above + 1}), "");
    std::vector<int> two(node.cpus.begin(), node.cpus.begin() + std::min(node.cpus.size(), (size_t)2));
    runresult r = runstub("/usr/bin/taskset", {"HWLOC_XMLFILE=" + small, "HWLOC_THISSYSTEM=1"},
                          {"-c", commas(two), PAPIPROBES, "run", "-c", "each", "spinprobe-small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: -c each: none of the CPUs this process may run on (" + cpulisttext(two) +
                         ") is in the node's topology\n");
    r = runstub(PAPIPROBES, {"HWLOC_XMLFILE=" + dir + "/missing.xml"}, {"run", "-c", "each", "spinprobe-small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("papiprobes: -c each: cannot read the node's topology", 0), 0u) << r.err;
}

// Simulated counts are the same on every CPU: one unit is run, and the
// output says why.
TEST_F(Units, SimulatedRunsOneUnitAndSaysSo)
{
    NEEDCPUS(2);
    std::string first = std::to_string(spin[0]);
    runresult r = run({"--simulate", "-c", "each", "-f", "json", "spinprobe-small"}, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["simulated"], true);
    EXPECT_EQ(unitcpus(doc["programs"][0]), (std::vector<int>{spin[0]}));
    EXPECT_EQ(doc["units_note"], "simulated runs give the same counts on every CPU: one unit run, CPU " + first);
    r = run({"--simulate", "-c", "each", "spinprobe-small"}, {});
    EXPECT_NE(r.out.find("\nsimulated runs give the same counts on every CPU: one unit run, CPU " + first + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n1 unit, CPU " + first + ": none at fault\n"), std::string::npos) << r.out;
}

// merge compares nodes by their summaries as before, and lists each node's
// units at fault as host:cpu.
TEST_F(Units, MergeNamesTheUnitAtFaultAsHostColonCpu)
{
    NEEDCPUS(3);
    // A core off its siblings.
    int off = node.lonecores().back();
    std::string cpu = std::to_string(off), unit = "n2:" + cpu;
    std::vector<std::string> files;
    for (const char *host : {"n1", "n2", "n3"}) {
        std::vector<std::string> env = sound(1);
        if (std::string(host) == "n2")
            env.push_back("PAPISTUB_ONCPU_" + cpu + "_COUNTS=1500000,10");
        runresult r = run({"-n", "1", "-c", "each", "-f", "json", "colsweep", "spinprobe-small"}, env);
        ASSERT_EQ(r.status, std::string(host) == "n2" ? 4 : 0) << r.err;
        json doc = json::parse(r.out);
        doc["host"] = host;
        files.push_back(dir + "/" + host + ".json");
        std::ofstream(files.back()) << doc.dump();
    }
    std::vector<std::string> args = {"merge"};
    args.insert(args.end(), files.begin(), files.end());
    runresult r = runstub(PAPIPROBES, {}, args);
    EXPECT_EQ(r.status, 4) << "a single core at fault is the node's fault";
    EXPECT_NE(r.out.find("Units at fault\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + unit + "  spinprobe-small  cycles_per_iteration  outlier  1.5\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  " + unit + "  spinprobe-small  ghz"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("n1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", units at fault 2\n"), std::string::npos) << r.out;

    args.insert(args.begin() + 1, {"-f", "json"});
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_EQ(r.status, 4);
    json merged = json::parse(r.out);
    ASSERT_EQ(merged["units_at_fault"].size(), 2u) << merged["units_at_fault"];
    EXPECT_EQ(merged["units_at_fault"][0]["unit"], unit);
    EXPECT_EQ(merged["units_at_fault"][0]["cpu"], off);
    EXPECT_EQ(merged["units_at_fault"][0]["figure"], "cycles_per_iteration");
    EXPECT_EQ(merged["units_at_fault"][0]["fault"], "outlier");
    EXPECT_EQ(merged["units_at_fault"][0]["median"], 1.5);

    args[2] = "csv";
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_NE(r.out.find("spinprobe-small.cycles_per_iteration," + unit + ",1.5,,,unit outlier,,,,\r\n"),
              std::string::npos)
        << r.out;

    args[2] = "html";
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_NE(r.out.find("<td><bdi>" + unit + "</bdi></td>"), std::string::npos) << r.out;
}

// A document's units are read as hostile input: one not shaped as run
// writes it is no unit merge can name.
TEST_F(Units, MergeRefusesMalformedUnits)
{
    runresult r = run({"-n", "1", "-c", "each", "-f", "json", "spinprobe-small"},
                      {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500"});
    ASSERT_EQ(r.status, 0) << r.err;
    json sound = json::parse(r.out);
    struct {
        const char *name;
        json units;
        const char *message;
    } cases[] = {
        {"notalist", json::object(), "spinprobe-small: 'units' is not a list"},
        {"nocpu", json::array({json::object()}), "spinprobe-small: a unit has no CPU number"},
        {"negativecpu", json::array({{{"cpu", -1}}}), "spinprobe-small: a unit has no CPU number"},
        {"cpuastext", json::array({{{"cpu", "6"}}}), "spinprobe-small: a unit has no CPU number"},
        {"hugecpu", json::array({{{"cpu", 1e15}}}), "spinprobe-small: a unit has no CPU number"},
        {"controlinkey", json::array({{{"cpu", 1}, {"derived", {{"a\nb", {{"outlier", true}}}}}}}),
         "spinprobe-small: a unit's figure has a malformed name"},
    };
    for (const auto &c : cases) {
        json doc = sound;
        doc["programs"][0]["units"] = c.units;
        std::string file = dir + "/" + c.name + ".json";
        std::ofstream(file) << doc.dump();
        r = runstub(PAPIPROBES, {}, {"merge", file});
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.name << ": " << r.out << r.err;
    }
}

// One unit that hangs ends at its own limit; the others' runs go on.
TEST_F(Units, AHangingUnitTimesOutAloneAndAStopEndsEveryUnit)
{
    NEEDCPUS(2);
    int hung = spin[1];
    runresult r = run({"-n", "2", "-t", "3", "-c", "each", "-f", "json", "spinprobe-small"},
                      {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500",
                       "PAPISTUB_ONCPU_" + std::to_string(hung) + "_HANG=2"});
    EXPECT_EQ(r.status, 1);
    json doc = json::parse(r.out);
    const json &spindoc = doc["programs"][0];
    EXPECT_EQ(unitof(spindoc, hung)["failure"]["message"], "timed out after 3 s");
    EXPECT_EQ(unitof(spindoc, hung)["runs_completed"], 0);
    EXPECT_EQ(spindoc["runs_completed"], 2 * spin.size() - 2);
    EXPECT_EQ(stillrunning("PAPISTUB_RUNFILE=" + dir + "/runs"), 0);

    // A stop signal while every unit hangs ends them all, and the runner
    // as the signal would.
    std::string log = dir + "/affinity";
    unlink((dir + "/runs").c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        for (const std::string &kv : std::vector<std::string>{"LD_PRELOAD=" PAPISTUB_LIB, "PAPISTUB_RUNFILE=" + dir + "/runs",
                                      "PAPISTUB_AFFINITY=" + log, "PAPISTUB_HANG=2", "HWLOC_XMLFILE=" + xml,
                                      "HWLOC_THISSYSTEM=1"})
            putenv(strdup(kv.c_str()));
        execl(PAPIPROBES, PAPIPROBES, "run", "-n", "1", "-t", "60", "-c", "each", "spinprobe-small", (char *)nullptr);
        _exit(127);
    }
    size_t started = 0;
    for (int i = 0; i < 1000 && started < spin.size(); i++) {
        usleep(10000);
        std::ifstream in(log);
        started = 0;
        for (std::string l; std::getline(in, l);)
            started++;
    }
    EXPECT_EQ(started, spin.size()) << "every unit at once";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(stillrunning("PAPISTUB_RUNFILE=" + dir + "/runs"), 0);
}
