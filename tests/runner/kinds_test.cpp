// papiprobes run -c each on nodes whose cores differ by design: hwloc CPU
// kinds (performance and efficiency cores, favoured cores faster than the
// rest) in a fake topology built on CPUs this test may run on, each CPU's
// own maximum frequency and thermal throttle counts in a /sys of the
// test's own (a private mount namespace), the stand-in giving counts by
// the CPU a process runs on.
#include "fakenode.h"
#include "measure/child.h"
#include "runprog.h"
#include "machine/affinity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

// A kind of the fake topology: its CPUs (positions among the CPUs the test
// takes), efficiency rank and infos.
struct fakekind {
    std::vector<size_t> at;
    int efficiency;
    std::vector<std::pair<std::string, std::string>> infos;
};

// A test that needs more CPUs than this process may use skips, saying how
// many it needs.
#define NEEDCPUS(n)                                                                                            \
    if (cpus.size() < (n))                                                                                     \
    GTEST_SKIP() << "needs " << (n) << " CPUs to run on, this process may use " << allowedcpus().size()

class Kinds : public testing::Test {
public:
    std::string dir, xml;
    std::vector<int> cpus;  // the CPUs the fake node has: the first 8 of those this test may use
    // The efficiency cores of a healthy hybrid node, and the favoured cores
    // of a healthy node: fewer than the node's other cores, so that judged
    // with them they would be off the node's units. From 7 CPUs on, 3
    // efficiency cores, judged against each other, and 2 favoured.
    size_t healthyecores = 1, healthyfavoured = 1;

    void SetUp() override
    {
        cpus = allowedcpus();
        if (cpus.size() > 8)
            cpus.resize(8);
        if (cpus.size() >= 7) {
            healthyecores = 3;
            healthyfavoured = 2;
        }
        char t[] = "/tmp/kindstest.XXXXXX";
        dir = mkdtemp(t);
        xml = dir + "/topology.xml";
    }
    void TearDown() override
    {
        if (!dir.empty())
            system(("rm -rf '" + dir + "'").c_str());
    }

    // One core of one hardware thread per CPU, of the kinds given.
    void topology(const std::vector<fakekind> &kinds)
    {
        ASSERT_EQ(writefakenode(xml, "pack:1 l3:1 core:" + std::to_string(cpus.size()) + " pu:1", cpus), "");
        std::ifstream in(xml);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        std::string elements;
        for (const fakekind &k : kinds) {
            std::vector<int> of;
            for (size_t i : k.at)
                of.push_back(cpus[i]);
            elements += "  <cpukind cpuset=\"" + bitmaptext(of) + "\" forced_efficiency=\"" +
                        std::to_string(k.efficiency) + "\">\n";
            for (const auto &[name, value] : k.infos)
                elements += "    <info name=\"" + name + "\" value=\"" + value + "\"/>\n";
            elements += "  </cpukind>\n";
        }
        size_t end = s.rfind("</topology>");
        ASSERT_NE(end, std::string::npos);
        s.insert(end, elements);
        std::ofstream(xml) << s;
    }

    // Performance cores and, the last ecores CPUs, efficiency cores.
    void hybrid(size_t ecores)
    {
        fakekind p{{}, 1, {{"CoreType", "IntelCore"}, {"FrequencyMaxMHz", "4900"}}};
        fakekind e{{}, 0, {{"CoreType", "IntelAtom"}, {"FrequencyMaxMHz", "3800"}}};
        for (size_t i = 0; i < cpus.size(); i++)
            (i + ecores < cpus.size() ? p : e).at.push_back(i);
        topology({e, p});
    }
    void healthyhybrid() { hybrid(healthyecores); }

    // The counts of efficiency cores, 1.3 times the cycles at a lower
    // clock, on the last ecores CPUs.
    std::vector<std::string> ecorecounts(size_t ecores) const
    {
        std::vector<std::string> env;
        for (const std::string &c : cpusof(cpus.size() - ecores, cpus.size()))
            for (const char *s : {"_COUNTS=1300000,10", "_CLOCK=0,812"})
                env.push_back("PAPISTUB_ONCPU_" + c + s);
        return env;
    }

    // The first n CPUs favoured, told apart by their highest frequency alone.
    void favoured(size_t n)
    {
        fakekind fast{{}, 1, {{"FrequencyMaxMHz", "4500"}}}, rest{{}, 0, {{"FrequencyMaxMHz", "4200"}}};
        for (size_t i = 0; i < cpus.size(); i++)
            (i < n ? fast : rest).at.push_back(i);
        topology({rest, fast});
    }
    void healthyfavourednode() { favoured(healthyfavoured); }

    std::vector<std::string> cpusof(size_t from, size_t to) const
    {
        std::vector<std::string> v;
        for (size_t i = from; i < to; i++)
            v.push_back(std::to_string(cpus[i]));
        return v;
    }

    runresult run(std::vector<std::string> args, std::vector<std::string> env)
    {
        env.insert(env.end(), {"HWLOC_XMLFILE=" + xml, "HWLOC_THISSYSTEM=1", "PAPISTUB_COUNTS=1000000,10",
                               "PAPISTUB_CLOCK=0,500"});
        args.insert(args.begin(), "run");
        return runstub(PAPIPROBES, env, args);
    }

    std::string reason(std::vector<std::string> args, const std::vector<std::string> &env)
    {
        std::string file = dir + "/reason";
        args.insert(args.begin(), {"--drain-reason", file});
        run(args, env);
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }
};

// The CPUs of the units at fault in a run document's program.
static std::vector<int> atfault(const json &program)
{
    std::vector<int> cpus;
    for (const json &u : program["units"]) {
        bool fault = !u["failure"].is_null();
        for (auto &[key, d] : u["derived"].items())
            fault = fault || d["outlier"] == true || d["verdict"] == "outside";
        if (fault)
            cpus.push_back(u["cpu"]);
    }
    return cpus;
}

// Efficiency cores take 1.3 times the cycles, at a lower clock; favoured
// cores reach a clock 7 % higher. Neither is a fault.
TEST_F(Kinds, HealthyNodesOfEachKindPass)
{
    NEEDCPUS(3u);
    struct node {
        const char *name;
        void (Kinds::*topology)();
        std::vector<std::string> env;  // per CPU of the second kind, its counts
        std::string first, second;     // the kinds' names, most performant first
        size_t firstunits;
    };
    std::vector<std::string> fast;
    for (const std::string &c : cpusof(0, healthyfavoured))
        fast.push_back("PAPISTUB_ONCPU_" + c + "_CLOCK=0,467");
    for (const node &n : {node{"hybrid", &Kinds::healthyhybrid, ecorecounts(healthyecores), "IntelCore", "IntelAtom",
                               cpus.size() - healthyecores},
                          node{"favoured", &Kinds::healthyfavourednode, fast, "max 4500 MHz", "max 4200 MHz",
                               healthyfavoured}}) {
        SCOPED_TRACE(n.name);
        (this->*n.topology)();
        std::vector<std::string> args = {"-n", "2", "-c", "each", "spinprobe-small"};
        runresult r = run(args, n.env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The table lists the units by kind, the most performant first.
        std::string head1 =
            std::to_string(n.firstunits) + " " + n.first + (n.firstunits == 1 ? " unit, CPU " : " units, CPUs ");
        size_t second = cpus.size() - n.firstunits;
        std::string head2 = std::to_string(second) + " " + n.second + (second == 1 ? " unit, CPU " : " units, CPUs ");
        size_t at1 = r.out.find(head1), at2 = r.out.find(head2);
        EXPECT_NE(at1, std::string::npos) << r.out;
        EXPECT_NE(at2, std::string::npos) << r.out;
        EXPECT_LT(at1, at2) << r.out;
        EXPECT_NE(r.out.find("verdict: all figures expected"), std::string::npos) << r.out;

        args.insert(args.begin(), {"-f", "json"});
        r = run(args, n.env);
        json doc = json::parse(r.out);
        EXPECT_EQ(doc["verdict"], "pass");
        EXPECT_EQ(doc["exit_status"], 0);
        const json &p = doc["programs"][0];
        EXPECT_EQ(atfault(p), std::vector<int>{});
        ASSERT_EQ(p["units"].size(), cpus.size());
        for (size_t i = 0; i < cpus.size(); i++)
            EXPECT_EQ(p["units"][i]["kind"], i < n.firstunits ? n.first : n.second) << "CPU " << cpus[i];
        EXPECT_EQ(reason(args, n.env), "");
    }
}

// A site reference holds whole nodes: on a node of several kinds it
// judges the node's summary, not a unit of one kind, which is no whole
// node by design; on a node of one kind it judges every unit.
TEST_F(Kinds, ReferencesJudgeUnitsOnlyWhereTheNodeHasOneKind)
{
    NEEDCPUS(3u);
    std::string refs = dir + "/references.json";
    std::ofstream(refs) << json{{"tool", "papiprobes"},
                                {"references", 1},
                                {"made", "2026-12-18T20:00:00Z"},
                                {"groups", {{{"cpu_model", nullptr},
                                             {"kind", "measured"},
                                             {"figures",
                                              {{"spinprobe-small.ghz",
                                                {{"center", 2.0}, {"low", 1.9}, {"high", 2.1}, {"hosts", 16}}}}}}}}}
                                   .dump();
    std::vector<std::string> slow = ecorecounts(healthyecores);
    std::vector<std::string> args = {"-n", "1", "-f", "json", "--references", refs, "-c", "each", "spinprobe-small"};
    healthyhybrid();
    runresult r = run(args, slow);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["programs"][0]["derived"]["ghz"]["verdict"], "expected");
    EXPECT_FALSE(doc["programs"][0]["derived"]["ghz"]["reference"].is_null()) << "the node's summary is judged";
    EXPECT_TRUE(doc["programs"][0]["units"][0]["derived"]["ghz"]["reference"].is_null());
    // The same clocks on a node of one kind: those CPUs are outside it.
    topology({});
    r = run(args, slow);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    doc = json::parse(r.out);
    std::vector<int> ecores(cpus.end() - healthyecores, cpus.end());
    EXPECT_EQ(atfault(doc["programs"][0]), ecores);
    EXPECT_EQ(doc["programs"][0]["units"][cpus.size() - 1]["derived"]["ghz"]["missed"], "reference");
}

// A fault planted on one CPU of a node of several kinds: its topology, the
// slow CPU's position, the counts and what the run says of it.
struct plant {
    const char *name;
    std::function<void()> topology;
    size_t at;
    std::vector<std::string> env;
    int status;
    std::string reason;  // after "papiprobes: out spinprobe-small CPU N "
};

static std::vector<std::string> with(std::vector<std::string> env, const std::string &more)
{
    env.push_back(more);
    return env;
}

// Only the planted CPU is at fault, in the document, the drain reason and
// the table; a plant of status 0 is no fault at all.
static void judgeplants(Kinds &k, const std::vector<plant> &plants)
{
    for (const plant &pl : plants) {
        SCOPED_TRACE(pl.name);
        pl.topology();
        std::vector<std::string> args = {"-n", "2", "-f", "json", "-c", "each", "spinprobe-small"};
        runresult r = k.run(args, pl.env);
        EXPECT_EQ(r.status, pl.status) << r.out << r.err;
        json doc = json::parse(r.out);
        int cpu = k.cpus[pl.at];
        EXPECT_EQ(atfault(doc["programs"][0]), pl.status ? std::vector<int>{cpu} : std::vector<int>{});
        EXPECT_EQ(doc["verdict"], pl.status == 0 ? "pass" : pl.reason.find("off") != std::string::npos ? "outlier"
                                                                                                       : "outside");
        EXPECT_EQ(k.reason(args, pl.env),
                  pl.status ? "papiprobes: out spinprobe-small CPU " + std::to_string(cpu) + " " + pl.reason : "");
        if (pl.status) {
            args.erase(args.begin() + 2, args.begin() + 4);
            r = k.run(args, pl.env);
            EXPECT_NE(r.out.find("1 at fault, CPU " + std::to_string(cpu) + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("2 at fault"), std::string::npos) << r.out;
        }
    }
}

// A slow core is found among its own kind, and only it: no core of the
// other kind is named. That takes 3 units of its kind, and one of another.
TEST_F(Kinds, ASlowCoreAmongItsOwnKind)
{
    NEEDCPUS(4u);
    std::string pcore = std::to_string(cpus[1]), ecore = std::to_string(cpus[cpus.size() - 2]);
    size_t p = cpus.size() - healthyecores;
    judgeplants(*this,
                {
                    // 30 % more cycles on a performance core: what an
                    // efficiency core takes, and still a fault among its own
                    // kind.
                    {"slow performance core", [this] { healthyhybrid(); }, 1,
                     with(ecorecounts(healthyecores), "PAPISTUB_ONCPU_" + pcore + "_COUNTS=1300000,10"), 4,
                     "cycles_per_iteration median 1.3 off the node's " + std::to_string(p) +
                         " IntelCore units, normal 0.95 to 1.05"},
                    {"slow efficiency core", [this] { hybrid(3); }, cpus.size() - 2,
                     with(with(ecorecounts(3), "PAPISTUB_ONCPU_" + ecore + "_COUNTS=1800000,10"),
                          "PAPISTUB_ONCPU_" + ecore + "_CLOCK=0,812"),
                     4, "cycles_per_iteration median 1.8 off the node's 3 IntelAtom units, normal 1.235 to 1.365"},
                });
}

// A kind of 2 units is judged by the model alone: of 2 favoured cores, one
// at twice the other's clock is no outlier (two cannot tell the odd one);
// past 7 GHz it is outside.
TEST_F(Kinds, FavouredCoresAreJudgedByTheModel)
{
    NEEDCPUS(3u);
    std::string fast = std::to_string(cpus[0]);
    judgeplants(*this, {
                           {"favoured core past the model", [this] { favoured(2); }, 0,
                            {"PAPISTUB_ONCPU_" + fast + "_CLOCK=0,100"}, 4, "ghz median 10 outside 0.3 to 7"},
                           {"favoured pair apart", [this] { favoured(2); }, 0, {"PAPISTUB_ONCPU_" + fast + "_CLOCK=0,250"},
                            0, ""},
                       });
}

// A mount namespace of the test's own whose /sys/devices/system/cpu holds
// the files given (a path under it, its content) and, as links into a
// second view of the real one, every other entry; papiprobes run in it.
class NodeSysfs : public Kinds {
protected:
    std::map<std::string, std::string> files;

    void SetUp() override
    {
        Kinds::SetUp();
        if (IsSkipped())
            return;
        if (getuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "no mount namespace for this test here";
    }

    runresult insys(std::vector<std::string> args, std::vector<std::string> env)
    {
        std::string fake = dir + "/cpu", orig = dir + "/orig";
        system(("rm -rf '" + fake + "' && mkdir -p '" + orig + "'").c_str());
        for (const auto &[path, text] : files) {
            std::string full = fake + "/" + path;
            system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
            std::ofstream(full) << text;
        }
        mkdir(fake.c_str(), 0755);
        std::string script =
            "mount --make-rprivate / && mount --bind /sys/devices/system/cpu '" + orig + "' && for f in '" + orig +
            "'/*; do n=${f##*/}; if [ -d '" + fake + "'/$n ]; then for g in \"$f\"/*; do [ -e '" + fake +
            "'/$n/${g##*/} ] || ln -s \"$g\" '" + fake + "'/$n/; done; else ln -s \"$f\" '" + fake +
            "'/; fi; done && mount --bind '" + fake + "' /sys/devices/system/cpu && exec \"$@\"";
        std::vector<std::string> all = {"-m", "sh", "-c", script, "sh", PAPIPROBES, "run"};
        all.insert(all.end(), args.begin(), args.end());
        env.insert(env.end(), {"HWLOC_XMLFILE=" + xml, "HWLOC_THISSYSTEM=1", "PAPISTUB_COUNTS=1000000,10",
                               "PAPISTUB_CLOCK=0,500", "PAPISTUB_RUNFILE=" + dir + "/runs"});
        unlink((dir + "/runs").c_str());
        return runstub("/usr/bin/unshare", env, all);
    }
};

// Each CPU's ghz is bounded by its own cpuinfo_max_freq: a favoured core's
// clock is within its own bound, and one of the rest at that clock is not.
TEST_F(NodeSysfs, EachCpusOwnMaximumFrequencyBoundsItsClock)
{
    NEEDCPUS(2u);
    favoured(1);
    for (size_t i = 0; i < cpus.size(); i++)
        files["cpu" + std::to_string(cpus[i]) + "/cpufreq/cpuinfo_max_freq"] = i < 1 ? "2200000\n" : "2000000\n";
    std::vector<std::string> env;
    for (const std::string &c : cpusof(0, 1))
        env.push_back("PAPISTUB_ONCPU_" + c + "_CLOCK=0,467");
    runresult r = insys({"-n", "1", "-f", "json", "-c", "each", "spinprobe-small"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out);
    const json &p = doc["programs"][0];
    EXPECT_DOUBLE_EQ(p["units"][0]["derived"]["ghz"]["high"].get<double>(), 2.31);
    EXPECT_DOUBLE_EQ(p["units"][1]["derived"]["ghz"]["high"].get<double>(), 2.1);
    EXPECT_DOUBLE_EQ(p["derived"]["ghz"]["high"].get<double>(), 2.31) << "the node's summary, of every unit";

    env.push_back("PAPISTUB_ONCPU_" + std::to_string(cpus[1]) + "_CLOCK=0,467");
    r = insys({"-n", "1", "-f", "json", "-c", "each", "spinprobe-small"}, env);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    doc = json::parse(r.out);
    EXPECT_EQ(atfault(doc["programs"][0]), std::vector<int>{cpus[1]});
    EXPECT_EQ(doc["verdict"], "outside");

    // Not pinned, a run may land on any CPU: the highest of theirs.
    files.clear();
    for (size_t i = 0; i < cpus.size(); i++)
        files["cpu" + std::to_string(cpus[i]) + "/cpufreq/cpuinfo_max_freq"] =
            i + 1 == cpus.size() ? "2400000\n" : "2000000\n";
    r = insys({"-n", "1", "-f", "json", "-c", "none", "spinprobe-small"}, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_DOUBLE_EQ(json::parse(r.out)["programs"][0]["derived"]["ghz"]["high"].get<double>(), 2.52);
}

// Thermal throttle counts that rise during a run mark it throttled; a
// figure slow in throttled runs says so, in every format and in the drain
// reason; a throttled run at full speed is no fault.
TEST_F(NodeSysfs, ThrottledRunsAreMarkedAndASlowFigureSaysWhy)
{
    NEEDCPUS(3u);
    topology({});
    std::string slow = std::to_string(cpus[1]), fine = std::to_string(cpus[2]);
    auto counter = [&](const std::string &cpu, const char *which) {
        std::string path = "cpu" + cpu + "/thermal_throttle/" + which + "_throttle_count";
        files[path] = "7\n";
        return "/sys/devices/system/cpu/" + path;
    };
    for (int c : cpus)
        for (const char *w : {"core", "package"})
            counter(std::to_string(c), w);
    std::vector<std::string> env = {
        "PAPISTUB_ONCPU_" + slow + "_BUMP=" + counter(slow, "core") + "," + counter(slow, "package"),
        "PAPISTUB_ONCPU_" + slow + "_CLOCK=0,700",
        "PAPISTUB_ONCPU_" + fine + "_BUMP=" + counter(fine, "core")};
    std::vector<std::string> args = {"-n", "2", "-c", "each", "spinprobe-small"};

    runresult r = insys(args, env);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("spinprobe-small on CPU " + slow + ": throttled in 2 runs (core count +2, package count +2)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("spinprobe-small on CPU " + fine + ": throttled in 2 runs (core count +2, package count +0)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("spinprobe-small on CPU " + slow + ": ghz 1.42857 off the node's"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", slow while throttled\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 at fault, CPU " + slow + "\n"), std::string::npos) << r.out;

    std::vector<std::string> json_args = args;
    json_args.insert(json_args.begin(), {"-f", "json"});
    r = insys(json_args, env);
    json doc = json::parse(r.out);
    const json &p = doc["programs"][0];
    EXPECT_EQ(atfault(p), std::vector<int>{cpus[1]});
    EXPECT_EQ(p["units"][1]["throttled"], (json{{"core", 2}, {"package", 2}, {"runs", 2}}));
    EXPECT_EQ(p["units"][1]["derived"]["ghz"]["throttled"], true);
    EXPECT_EQ(p["units"][1]["derived"]["cycles_per_iteration"]["throttled"], false) << "no speed";
    EXPECT_EQ(p["units"][2]["throttled"], (json{{"core", 2}, {"package", 0}, {"runs", 2}}));
    EXPECT_EQ(p["units"][2]["derived"]["ghz"]["throttled"], false) << "at full speed";
    EXPECT_TRUE(p["units"][0]["throttled"].is_null());
    EXPECT_EQ(p["throttled"], (json{{"core", 4}, {"package", 2}, {"runs", 4}})) << "the node's: its units'";

    std::vector<std::string> prom_args = args;
    prom_args.insert(prom_args.begin(), {"-f", "prom"});
    r = insys(prom_args, env);
    EXPECT_NE(r.out.find("papiprobes_unit_throttled{program=\"spinprobe-small\",cpu=\"" + slow + "\"} 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("papiprobes_unit_throttled{program=\"spinprobe-small\",cpu=\"" + std::to_string(cpus[0]) +
                         "\"} 0\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("papiprobes_throttled{program=\"spinprobe-small\"} 1\n"), std::string::npos);

    std::vector<std::string> csv_args = args;
    csv_args.insert(csv_args.begin(), {"-f", "csv"});
    r = insys(csv_args, env);
    EXPECT_NE(r.out.find("," + slow + ",,,throttled.core,2,outlier\r\n"), std::string::npos) << r.out;

    std::string file = dir + "/reason";
    std::vector<std::string> reason_args = args;
    reason_args.insert(reason_args.begin(), {"--drain-reason", file});
    insys(reason_args, env);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("papiprobes: out spinprobe-small CPU " + slow + " throttled: ghz median 1.4285714285714286 off "
                         "the node's " +
                             std::to_string(cpus.size()) + " units, normal",
                         0),
              0u)
        << line;

    // Pinned, and not pinned: the rise of the CPUs it may have run on.
    // Only the second run's counts rose.
    for (const char *where : {"pinned", "not pinned"}) {
        SCOPED_TRACE(where);
        std::vector<std::string> one = {"-n", "3", "-f", "json", "-c", where == std::string("pinned") ? slow : "none",
                                        "spinprobe-small"};
        r = insys(one, {"PAPISTUB_PERRUN_BUMP=|" + counter(slow, "package") + "|"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        doc = json::parse(r.out);
        EXPECT_EQ(doc["programs"][0]["throttled"], (json{{"core", 0}, {"package", 1}, {"runs", 1}}));
        EXPECT_EQ(doc["verdict"], "pass");
    }
}
