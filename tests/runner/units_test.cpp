// papiprobes run -c each and -c LIST on a fake topology (hwloc reads it
// from HWLOC_XMLFILE, binding still acts on this machine's CPUs), with the
// stand-in giving counts by the CPU a process runs on: planted faults are
// named with their CPU, and a sound node passes.
#include "runprog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

// 2 packages, each its own L3, of 4 cores with 2 hardware threads: CPUs
// 0-15, the spin probes' units the even CPUs, the sweep's CPUs 0 and 8.
static const char TOPOLOGY[] = "pack:2 l3:1 core:4 pu:2";

// Counts the model finds expected for runs runs of each: the sweep runs
// first, on its 2 units, then the small spin probe on its 8.
static std::vector<std::string> sound(int runs)
{
    std::string counts = "PAPISTUB_PERRUN_COUNTS=", clock = "PAPISTUB_PERRUN_CLOCK=";
    for (int i = 0; i < 2 * runs; i++) {
        counts += "20971520,4|";
        clock += "1000000,1500000|";
    }
    return {counts + "1000000,10", clock + "0,500"};
}

class Units : public testing::Test {
protected:
    std::string dir, xml;
    void SetUp() override
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        for (int cpu = 0; cpu < 16; cpu++)
            if (!CPU_ISSET(cpu, &set))
                GTEST_SKIP() << "the fake topology's CPUs 0-15 must be CPUs this test may run on";
        char t[] = "/tmp/unitstest.XXXXXX";
        dir = mkdtemp(t);
        xml = dir + "/topology.xml";
        std::string cmd = std::string("lstopo-no-graphics --input '") + TOPOLOGY + "' --of xml '" + xml + "' 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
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
    runresult r = run({"-n", "2", "-c", "each", "-f", "json", "colsweep", "spinprobe-small"}, sound(2));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["cpus"], "each");
    EXPECT_TRUE(doc["pinned_cpu"].is_null());
    const json &sweep = doc["programs"][0], &spin = doc["programs"][1];
    // One core of every cache domain; one hardware thread of every core.
    EXPECT_EQ(unitcpus(sweep), (std::vector<int>{0, 8}));
    EXPECT_EQ(unitcpus(spin), (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14}));
    EXPECT_EQ(unitof(spin, 10)["core"], 5);
    EXPECT_EQ(unitof(spin, 10)["cache_domain"], 1);
    EXPECT_EQ(unitof(sweep, 8)["cache_domain"], 1);
    // The node's summary over every unit's runs, as without units.
    EXPECT_EQ(spin["runs_requested"], 16);
    EXPECT_EQ(spin["runs_completed"], 16);
    EXPECT_EQ(spin["derived"]["cycles_per_iteration"]["median"], 1.0);
    EXPECT_EQ(spin["derived"]["cycles_per_iteration"]["verdict"], "expected");
    for (const json *p : {&sweep, &spin})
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
    EXPECT_NE(r.out.find("2 units, CPUs 0,8: none at fault"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("8 units, CPUs 0,2,4,6,8,10,12,14: none at fault"), std::string::npos) << r.out;
}

// One fault planted on one CPU, and how every format names it.
struct plant {
    const char *name;
    const char *program;
    std::string setting;  // PAPISTUB_ONCPU_N_X
    int cpu;
    int status;
    std::string table;   // the table's line
    std::string csv;     // a CSV row, after host
    std::string reason;  // the drain reason the health check is given
    std::vector<std::string> prom;  // the samples of a unit at fault in -f prom
};

static const plant PLANTS[] = {
    {"CoreOffItsSiblings", "spinprobe-small", "PAPISTUB_ONCPU_6_COUNTS=1500000,10", 6, 4,
     "spinprobe-small on CPU 6: cycles_per_iteration 1.5 off the node's 8 units: their median 1, normal 0.95 to 1.05\n",
     "spinprobe-small,6,,outlier,cycles_per_iteration\r\n",
     "papiprobes: out spinprobe-small CPU 6 cycles_per_iteration median 1.5 off the node's 8 units, normal 0.95 to "
     "1.05",
     {"papiprobes_unit_outlier{program=\"spinprobe-small\",figure=\"cycles_per_iteration\",cpu=\"6\"} 1",
      // Its cycles over the same seconds: its clock too.
      "papiprobes_unit_outlier{program=\"spinprobe-small\",figure=\"ghz\",cpu=\"6\"} 1"}},
    // A crash: a fault of the core wherever a PMU is or is not.
    {"FailingCore", "spinprobe-small", "PAPISTUB_ONCPU_2_SIGNAL=11", 2, 1,
     "spinprobe-small on CPU 2: failed on run 1, SIGSEGV:\n  killed by SIGSEGV\n",
     "spinprobe-small,2,1,failure,killed by SIGSEGV\r\n", "papiprobes: fail spinprobe-small CPU 2: killed by SIGSEGV",
     {"papiprobes_unit_failed{program=\"spinprobe-small\",cpu=\"2\"} 1"}},
    // Counts the spin probe on CPU 8 takes as sound.
    {"CacheDomainOutsideTheModel", "colsweep", "PAPISTUB_ONCPU_8_COUNTS=1000000,10", 8, 4,
     "colsweep on CPU 8: l1_dcm_per_element 0.0476837 outside 0.9 to 2.5\n",
     "colsweep,8,,outside,l1_dcm_per_element\r\n",
     "papiprobes: out colsweep CPU 8 l1_dcm_per_element median 0.0476837158203125 outside 0.9 to 2.5",
     {"papiprobes_unit_figure_outside{program=\"colsweep\",figure=\"l1_dcm_per_element\",cpu=\"8\"} 1"}},
};

class Planted : public Units, public testing::WithParamInterface<plant> {};

TEST_P(Planted, NamedWithItsCpuInEveryFormat)
{
    const plant &p = GetParam();
    std::vector<std::string> env = sound(2);
    env.push_back(p.setting);
    std::vector<std::string> args = {"-n", "2", "-c", "each", "colsweep", "spinprobe-small"};

    runresult r = run(args, env);
    EXPECT_EQ(r.status, p.status) << r.out << r.err;
    EXPECT_NE(r.out.find(p.table), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 at fault, CPU " + std::to_string(p.cpu) + "\n"), std::string::npos) << r.out;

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
            EXPECT_EQ(fault, program["program"] == p.program && u["cpu"] == p.cpu)
                << program["program"] << " on CPU " << u["cpu"];
        }
    const json &program = doc["programs"][std::string(p.program) == "colsweep" ? 0 : 1];
    if (p.status == 1) {
        EXPECT_EQ(program["failure"]["cpu"], p.cpu) << "the node's failure is its unit's";
        EXPECT_EQ(unitof(program, p.cpu)["failure"]["run"], 1);
        EXPECT_EQ(unitof(program, p.cpu)["runs_completed"], 0);
        EXPECT_EQ(program["runs_completed"], 14) << "the other units' runs went on";
    }

    args[1] = "csv";
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.out.rfind("host,program,cpu,run,figure,value\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("," + p.csv), std::string::npos) << r.out;

    // One series per unit and figure; of the units' verdicts only the
    // planted unit's is 1.
    args[1] = "prom";
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    std::vector<std::string> faults;
    std::istringstream samples(r.out);
    for (std::string l; std::getline(samples, l);)
        for (const char *verdict : {"papiprobes_unit_outlier{", "papiprobes_unit_figure_outside{", "papiprobes_unit_failed{"})
            if (l.rfind(verdict, 0) == 0 && l.compare(l.size() - 2, 2, " 1") == 0)
                faults.push_back(l);
    EXPECT_EQ(faults, p.prom) << r.out;
    EXPECT_NE(r.out.find("papiprobes_unit_cycles_per_iteration{program=\"spinprobe-small\",cpu=\"14\"} 1\n"),
              std::string::npos);

    // The reason the health check drains for, the runner's words.
    std::string reason = dir + "/reason";
    args.insert(args.begin(), {"--drain-reason", reason});
    r = run(args, env);
    EXPECT_EQ(r.status, p.status);
    std::ifstream in(reason);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, p.reason);
}

INSTANTIATE_TEST_SUITE_P(Units, Planted, testing::ValuesIn(PLANTS),
                         [](const testing::TestParamInfo<plant> &i) { return std::string(i.param.name); });

TEST_F(Units, OnlyTheCpusTheRunnerMayUse)
{
    runresult r = run({"-c", "1,3,9,12-13", PAPIPROBES, "run", "-n", "1", "-c", "each", "-f", "json", "colsweep",
                       "spinprobe-small"},
                      sound(1), "/usr/bin/taskset");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(unitcpus(doc["programs"][0]), (std::vector<int>{1, 9}));
    EXPECT_EQ(unitcpus(doc["programs"][1]), (std::vector<int>{1, 3, 9, 12}));
}

TEST_F(Units, AListRunsOnExactlyItsCpusSiblingsOneAfterTheOther)
{
    std::string affinity = dir + "/affinity";
    runresult r = run({"-n", "2", "-c", "0,1,8-9", "-f", "json", "spinprobe-small"},
                      {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500", "PAPISTUB_AFFINITY=" + affinity});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["cpus"], "0-1,8-9");
    EXPECT_EQ(unitcpus(doc["programs"][0]), (std::vector<int>{0, 1, 8, 9}));
    // Each run pinned to one CPU of the list. 0 and 8 run side by side,
    // then 1 and 9: siblings share their core's counters and clock.
    std::ifstream in(affinity);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u);
    std::multiset<std::string> first(lines.begin(), lines.begin() + 4), second(lines.begin() + 4, lines.end());
    EXPECT_EQ(first, (std::multiset<std::string>{"affinity 0", "affinity 0", "affinity 8", "affinity 8"}));
    EXPECT_EQ(second, (std::multiset<std::string>{"affinity 1", "affinity 1", "affinity 9", "affinity 9"}));
}

TEST_F(Units, EachNeedsACpuTheTopologyKnows)
{
    std::string small = dir + "/small.xml";
    // CPUs 0-1 only; this process may run on 4-5.
    ASSERT_EQ(system(("lstopo-no-graphics --input 'pack:1 core:2 pu:1' --of xml '" + small + "' 2>/dev/null").c_str()), 0);
    runresult r = runstub("/usr/bin/taskset", {"HWLOC_XMLFILE=" + small, "HWLOC_THISSYSTEM=1"},
                          {"-c", "4-5", PAPIPROBES, "run", "-c", "each", "spinprobe-small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: -c each: none of the CPUs this process may run on (4-5) is in the node's topology\n");
    r = runstub(PAPIPROBES, {"HWLOC_XMLFILE=" + dir + "/missing.xml"}, {"run", "-c", "each", "spinprobe-small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("papiprobes: -c each: cannot read the node's topology", 0), 0u) << r.err;
}

// Simulated counts are the same on every CPU: one unit is run, and the
// output says why.
TEST_F(Units, SimulatedRunsOneUnitAndSaysSo)
{
    runresult r = run({"--simulate", "-c", "each", "-f", "json", "spinprobe-small"}, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["simulated"], true);
    EXPECT_EQ(unitcpus(doc["programs"][0]), (std::vector<int>{0}));
    EXPECT_EQ(doc["units_note"], "simulated runs give the same counts on every CPU: one unit run, CPU 0");
    r = run({"--simulate", "-c", "each", "spinprobe-small"}, {});
    EXPECT_NE(r.out.find("\nsimulated runs give the same counts on every CPU: one unit run, CPU 0\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n1 unit, CPU 0: none at fault\n"), std::string::npos) << r.out;
}

// merge compares nodes by their summaries as before, and lists each node's
// units at fault as host:cpu.
TEST_F(Units, MergeNamesTheUnitAtFaultAsHostColonCpu)
{
    std::vector<std::string> files;
    for (const char *host : {"n1", "n2", "n3"}) {
        std::vector<std::string> env = sound(1);
        if (std::string(host) == "n2")
            env.push_back("PAPISTUB_ONCPU_6_COUNTS=1500000,10");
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
    EXPECT_NE(r.out.find("  n2:6  spinprobe-small  cycles_per_iteration  outlier  1.5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  n2:6  spinprobe-small  ghz"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("n1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", units at fault 2\n"), std::string::npos) << r.out;

    args.insert(args.begin() + 1, {"-f", "json"});
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_EQ(r.status, 4);
    json merged = json::parse(r.out);
    ASSERT_EQ(merged["units_at_fault"].size(), 2u) << merged["units_at_fault"];
    EXPECT_EQ(merged["units_at_fault"][0]["unit"], "n2:6");
    EXPECT_EQ(merged["units_at_fault"][0]["cpu"], 6);
    EXPECT_EQ(merged["units_at_fault"][0]["figure"], "cycles_per_iteration");
    EXPECT_EQ(merged["units_at_fault"][0]["fault"], "outlier");
    EXPECT_EQ(merged["units_at_fault"][0]["median"], 1.5);

    args[2] = "csv";
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_NE(r.out.find("spinprobe-small.cycles_per_iteration,n2:6,1.5,,,unit outlier,,,,\r\n"), std::string::npos)
        << r.out;

    args[2] = "html";
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_NE(r.out.find("<td>n2:6</td>"), std::string::npos);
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
    runresult r = run({"-n", "2", "-t", "3", "-c", "each", "-f", "json", "spinprobe-small"},
                      {"PAPISTUB_COUNTS=1000000,10", "PAPISTUB_CLOCK=0,500", "PAPISTUB_ONCPU_4_HANG=2"});
    EXPECT_EQ(r.status, 1);
    json doc = json::parse(r.out);
    const json &spin = doc["programs"][0];
    EXPECT_EQ(unitof(spin, 4)["failure"]["message"], "timed out after 3 s");
    EXPECT_EQ(unitof(spin, 4)["runs_completed"], 0);
    EXPECT_EQ(spin["runs_completed"], 14);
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
    for (int i = 0; i < 1000 && started < 8; i++) {
        usleep(10000);
        std::ifstream in(log);
        started = 0;
        for (std::string l; std::getline(in, l);)
            started++;
    }
    EXPECT_EQ(started, 8u) << "every unit at once";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(stillrunning("PAPISTUB_RUNFILE=" + dir + "/runs"), 0);
}
