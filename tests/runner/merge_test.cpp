// papiprobes merge, run as users run it, on run documents written here.
// merge makes no PAPI call; the stand-in runprog preloads stays unused.
#include "runprog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

static const std::string STARTFAIL = "PAPI failed to start counters: Event does not exist\n";

// One program's entry in a run document: its figures' and derived
// figures' medians (null for one that could not be computed), or a failure.
static json program(const std::string &name, const std::map<std::string, json> &figures,
                    const std::map<std::string, json> &derived = {})
{
    json p = {{"program", name}, {"runs_requested", 5}, {"runs_completed", 5}, {"failure", nullptr}};
    p["figures"] = json::object();
    for (const auto &f : figures)
        p["figures"][f.first] = {{"values", {f.second}}, {"min", f.second}, {"median", f.second},
                                 {"max", f.second}, {"mean", f.second}, {"cv", nullptr}};
    p["derived"] = json::object();
    for (const auto &d : derived)
        p["derived"][d.first] = {{"values", {d.second}}, {"median", d.second}, {"low", 0.9},
                                 {"high", 2.5}, {"verdict", "expected"}};
    return p;
}

static json failed(const std::string &name, const std::string &message)
{
    json p = {{"program", name}, {"runs_requested", 5}, {"runs_completed", 0}, {"figures", json::object()},
              {"derived", json::object()}};
    p["failure"] = {{"run", 1}, {"exit_status", 1}, {"signal", nullptr}, {"message", message},
                    {"hint", "no PMU exposed"}};
    return p;
}

static json rundoc(const std::string &host, const std::vector<json> &programs)
{
    return {{"tool", "papiprobes"}, {"version", "1.0.0"}, {"host", host}, {"cpu_model", "Test CPU"},
            {"pinned_cpu", 3}, {"simulated", false}, {"caches", nullptr}, {"programs", programs}};
}

// A node as a normal run leaves it, with colsweep's L1 misses scaled by l1.
static json node(const std::string &host, double l1 = 1.0)
{
    return rundoc(host, {program("colsweep",
                                 {{"flops", 41943040}, {"l3_dcm", 123456}, {"mflops", 83.886078},
                                  {"l1_dcm", 20971520 * l1}},
                                 {{"l1_dcm_per_element", 1.0 * l1}, {"l3_dcm_per_element", 0.0058866},
                                  {"ns_per_element", 11.920929}}),
                         program("spinprobe", {{"cycles", 1e9}, {"seconds", 0.5}, {"l3_tcm", 42}},
                                 {{"cycles_per_iteration", 1.0}, {"ghz", 2.0}, {"l3_tcm_per_iteration", 4.2e-8}})});
}

class Merge : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/mergetest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes text as dir/NAME and gives its path.
    std::string file(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // One file per document, named after its host.
    std::vector<std::string> files(const std::vector<json> &docs)
    {
        std::vector<std::string> paths;
        for (const json &d : docs)
            paths.push_back(file(d["host"].get<std::string>() + ".json", d.dump()));
        return paths;
    }

    runresult merge(std::vector<std::string> args, const std::vector<std::string> &paths,
                    const std::vector<std::string> &env = {})
    {
        args.insert(args.begin(), "merge");
        args.insert(args.end(), paths.begin(), paths.end());
        return runstub(PAPIPROBES, env, args);
    }

    json mergejson(const std::vector<json> &docs, int status)
    {
        runresult r = merge({"-f", "json"}, files(docs));
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.err, "");
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
};

// Every (figure, host) pair flagged in a merged JSON document.
static std::vector<std::string> flagged(const json &merged)
{
    std::vector<std::string> out;
    for (auto &fig : merged["figures"].items())
        for (const json &host : fig.value()["outliers"])
            out.push_back(fig.key() + "@" + host.get<std::string>());
    return out;
}

// ---- the outlier rule ------------------------------------------------------

struct rulecase {
    const char *name;
    std::vector<double> values;  // one figure's medians, hosts h0, h1, ...
    double clustermedian;
    double mad;
    bool judged;
    std::vector<std::string> outliers;
};

static void PrintTo(const rulecase &c, std::ostream *os) { *os << c.name; }

class OutlierRule : public Merge, public testing::WithParamInterface<rulecase> {};

TEST_P(OutlierRule, FlagsExactlyTheHostsOutsideTheBound)
{
    const rulecase &c = GetParam();
    std::vector<json> docs;
    for (size_t i = 0; i < c.values.size(); i++)
        docs.push_back(rundoc("h" + std::to_string(i), {program("spinprobe", {{"seconds", c.values[i]}})}));
    json j = mergejson(docs, c.outliers.empty() ? 0 : 4);
    const json &fig = j["figures"]["spinprobe.seconds"];
    EXPECT_DOUBLE_EQ(fig["cluster_median"].get<double>(), c.clustermedian);
    EXPECT_NEAR(fig["mad"].get<double>(), c.mad, 1e-12);
    EXPECT_EQ(fig["judged"], c.judged);
    EXPECT_EQ(fig["outliers"], json(c.outliers));
    EXPECT_EQ(fig["hosts"].size(), c.values.size());
}

INSTANTIATE_TEST_SUITE_P(
    Merge, OutlierRule,
    testing::Values(
        rulecase{"alike", {1, 1, 1, 1, 1}, 1, 0, true, {}},
        rulecase{"noisewithinfivepercent", {1.0, 1.01, 0.99, 1.04, 0.96}, 1.0, 0.01, true, {}},
        rulecase{"thirtypercenthigh", {1, 1, 1, 1, 1.3}, 1, 0, true, {"h4"}},
        rulecase{"thirtypercentlow", {1, 0.7, 1, 1, 1}, 1, 0, true, {"h1"}},
        // With the hosts agreeing exactly, the 5 % floor decides.
        rulecase{"atthefloor", {100, 100, 100, 105}, 100, 0, true, {}},
        rulecase{"pastthefloor", {100, 100, 100, 105.5}, 100, 0, true, {"h3"}},
        // With a wide spread, six MADs decide: median 1.05, MAD 0.15, bound 0.9.
        rulecase{"withinsixmad", {1.0, 1.1, 0.9, 1.2, 0.8, 1.9}, 1.05, 0.15, true, {}},
        rulecase{"pastsixmad", {1.0, 1.1, 0.9, 1.2, 0.8, 2.0}, 1.05, 0.15, true, {"h5"}},
        rulecase{"clustermedianzero", {0, 0, 0, 0, 3}, 0, 0, true, {"h4"}},
        rulecase{"threehosts", {1, 1, 2}, 1, 0, true, {"h2"}},
        rulecase{"twohosts", {1, 2}, 1.5, 0.5, false, {}},
        rulecase{"onehost", {7}, 7, 0, false, {}}),
    [](const testing::TestParamInfo<rulecase> &i) { return std::string(i.param.name); });

// ---- whole documents -------------------------------------------------------

TEST_F(Merge, AlikeNodesGiveNoOutlier)
{
    json j = mergejson({node("n01"), node("n02"), node("n03", 1.01), node("n04", 0.99)}, 0);
    EXPECT_EQ(j["hosts"], json({"n01", "n02", "n03", "n04"}));
    EXPECT_EQ(flagged(j), std::vector<std::string>{});
    EXPECT_EQ(j["failures"], json::array());
    // Every figure and derived figure of both programs, each judged.
    EXPECT_EQ(j["figures"].size(), 13u);
    for (auto &fig : j["figures"].items())
        EXPECT_TRUE(fig.value()["judged"].get<bool>()) << fig.key();
    EXPECT_DOUBLE_EQ(j["figures"]["colsweep.l1_dcm"]["hosts"]["n03"].get<double>(), 20971520 * 1.01);
}

TEST_F(Merge, NamesTheOneNodeThirtyPercentOffAndOnlyIt)
{
    std::vector<json> docs = {node("n01"), node("n02"), node("n03"), node("n04", 1.3), node("n05")};
    json j = mergejson(docs, 4);
    std::vector<std::string> paths = files(docs);
    EXPECT_EQ(flagged(j), (std::vector<std::string>{"colsweep.l1_dcm@n04", "colsweep.l1_dcm_per_element@n04"}));

    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 4);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out.rfind("Outliers\n"
                          "  host  figure                       median    cluster median  deviation\n"
                          "  n04   colsweep.l1_dcm              27262976  20971520        +30.0 %\n"
                          "  n04   colsweep.l1_dcm_per_element  1.3       1               +30.0 %\n"
                          "Outside the model: none\n"
                          "Failures: none\n"
                          "Cluster medians\n"
                          "  colsweep   flops 41943040, l1_dcm 20971520, l3_dcm 123456, mflops 83.8861, "
                          "l1_dcm_per_element 1, l3_dcm_per_element 0.0058866, ns_per_element 11.9209\n"
                          "  spinprobe  cycles 1000000000, l3_tcm 42, seconds 0.5, cycles_per_iteration 1, "
                          "ghz 2, l3_tcm_per_iteration 4.2e-08\n"
                          "hosts 5, figures judged 13 of 13, outliers 2, hosts outside the model 0, failures 0\n",
                          0),
              0u)
        << t.out;

    runresult c = merge({"-f", "csv"}, paths);
    EXPECT_EQ(c.status, 4);
    EXPECT_EQ(c.out.rfind("figure,host,median,cluster_median,deviation,outlier,model,model_low,model_high,group\r\n"
                          "colsweep.flops,n01,41943040,41943040,0,no,,,,Test CPU (measured)\r\n",
                          0),
              0u)
        << c.out;
    EXPECT_NE(c.out.find("colsweep.l1_dcm_per_element,n04,1.3,1,30,yes,expected,0.9,2.5,Test CPU (measured)\r\n"), std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("spinprobe.l3_tcm_per_iteration,n05,4.2e-08,4.2e-08,0,no,expected,0.9,2.5,Test CPU (measured)\r\n"),
              std::string::npos)
        << c.out;
    size_t rows = 0, yes = 0;
    for (size_t at = 0; (at = c.out.find("\r\n", at)) != std::string::npos; at += 2)
        rows++;
    for (size_t at = 0; (at = c.out.find(",yes,", at)) != std::string::npos; at += 5)
        yes++;
    EXPECT_EQ(rows, 1 + 13 * 5u);
    EXPECT_EQ(yes, 2u);
}

TEST_F(Merge, ListsAFailedNodeWithItsMessage)
{
    std::string message = "PAPI failed to start counters: \"odd\", text\n";
    json bad = rundoc("n03", {failed("colsweep", message), node("x")["programs"][1]});
    std::vector<json> docs = {node("n01"), node("n02"), bad, node("n04")};
    json j = mergejson(docs, 4);
    EXPECT_EQ(j["failures"], json::parse(R"([{"host": "n03", "file": )" + json(dir + "/n03.json").dump() +
                                         R"(, "program": "colsweep", "message": )" + json(message).dump() +
                                         R"(, "hint": "no PMU exposed"}])"));
    EXPECT_EQ(flagged(j), std::vector<std::string>{});
    // The failed program gives no figures; the node's other program does.
    EXPECT_FALSE(j["figures"]["colsweep.l1_dcm"]["hosts"].contains("n03"));
    EXPECT_EQ(j["figures"]["colsweep.l1_dcm"]["hosts"].size(), 3u);
    EXPECT_TRUE(j["figures"]["spinprobe.cycles"]["hosts"].contains("n03"));

    std::vector<std::string> paths = files(docs);
    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 4);
    EXPECT_NE(t.out.find("Outliers: none\n"
                         "Outside the model: none\n"
                         "Failures\n"
                         "  host  program   message\n"
                         "  n03   colsweep  PAPI failed to start counters: \"odd\", text\n"
                         "  hint, for every failure: no PMU exposed\n"
                         "Cluster medians\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("hosts 4, figures judged 13 of 13, outliers 0, hosts outside the model 0, failures 1\n"),
              std::string::npos)
        << t.out;

    runresult c = merge({"-f", "csv"}, paths);
    EXPECT_EQ(c.status, 4);
    EXPECT_NE(c.out.find("\r\ncolsweep.failure,n03,\"PAPI failed to start counters: \"\"odd\"\", text\",,,,,,,\r\n"),
              std::string::npos)
        << c.out;
}

// A node that could not count at all (no PMU, no permission, counters
// busy) is counted apart from failures, in every format; still no pass.
TEST_F(Merge, UnmeasuredHostsApartFromFailures)
{
    auto with = [](json p, const char *reason) {
        p["failure"]["reason"] = reason;
        return p;
    };
    std::vector<json> docs = {node("n01"), node("n02"), node("n04"),
                              rundoc("n03", {with(failed("colsweep", STARTFAIL), "no_pmu")}),
                              rundoc("n05", {with(failed("colsweep", "killed by SIGSEGV"), "crashed")}),
                              rundoc("n06", {with(failed("spinprobe", STARTFAIL), "not_permitted")})};
    json j = mergejson(docs, 4);
    ASSERT_EQ(j["failures"].size(), 1u) << j["failures"];
    EXPECT_EQ(j["failures"][0]["host"], "n05");
    ASSERT_EQ(j["unmeasured"].size(), 2u) << j;
    EXPECT_EQ(j["unmeasured"][0]["host"], "n03");
    EXPECT_EQ(j["unmeasured"][1]["program"], "spinprobe");

    std::vector<std::string> paths = files(docs);
    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 4);
    EXPECT_NE(t.out.find("Unmeasured (no PMU, no permission or counters busy)\n"
                         "  host  program    reason         message\n"
                         "  n03   colsweep   no_pmu         PAPI failed to start counters: Event does not exist\n"
                         "  n06   spinprobe  not_permitted  PAPI failed"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find(", failures 1, unmeasured 2\n"), std::string::npos) << t.out;
    runresult c = merge({"-f", "csv"}, paths);
    EXPECT_NE(c.out.find("\r\ncolsweep.unmeasured,n03,"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("colsweep.failure,n03,"), std::string::npos) << c.out;
    runresult h = merge({"-f", "html"}, paths);
    EXPECT_NE(h.out.find("1 failure, 2 unmeasured"), std::string::npos);
    // Without a reason (an older document), a failure is a failure.
    j = mergejson({node("n01"), rundoc("n03", {failed("colsweep", STARTFAIL)})}, 4);
    EXPECT_EQ(j["failures"].size(), 1u);
    EXPECT_FALSE(j.contains("unmeasured"));
}

// The page lists a program's failures a row per message: hosts that
// failed alike share one, a host that failed otherwise has its own.
TEST_F(Merge, PageKeepsEachFailureMessageOfAProgram)
{
    std::vector<json> docs = {node("n01"), node("n02"),
                              rundoc("n03", {failed("colsweep", STARTFAIL), node("x")["programs"][1]}),
                              rundoc("n04", {failed("colsweep", "killed by SIGSEGV\n"), node("x")["programs"][1]}),
                              rundoc("n05", {failed("colsweep", STARTFAIL), node("x")["programs"][1]})};
    runresult h = merge({"-f", "html"}, files(docs));
    EXPECT_EQ(h.status, 4) << h.err;
    size_t at = h.out.find("<table class=\"failures\">");
    ASSERT_NE(at, std::string::npos) << h.out;
    std::string table = h.out.substr(at, h.out.find("</table>", at) - at);
    size_t rows = 0;
    for (size_t i = 0; (i = table.find("<tr><td>", i)) != std::string::npos; i++)
        rows++;
    EXPECT_EQ(rows, 2u) << table;
    size_t start = table.find("Event does not exist"), crash = table.find("killed by SIGSEGV");
    EXPECT_NE(start, std::string::npos) << table;
    EXPECT_NE(crash, std::string::npos) << table;
    // n03 and n05 on the first row, n04 on the second.
    size_t n03 = table.find(">n03<"), n04 = table.find(">n04<"), n05 = table.find(">n05<");
    EXPECT_LT(n03, start);
    EXPECT_LT(n05, start);
    EXPECT_LT(start, n04);
    EXPECT_LT(n04, crash);
}

// A node run on units, CPUs 0, 2 and 4, as run writes it: every unit
// sound, its verdicts false and expected, unless a fault is planted.
static json withunits(json d, int cpu = -1, const char *fault = "")
{
    json &spin = d["programs"][1];
    spin["units"] = json::array();
    for (int c : {0, 2, 4}) {
        json u = {{"cpu", c}, {"core", c}, {"cache_domain", 0}, {"runs_requested", 5}, {"runs_completed", 5},
                  {"failure", nullptr}, {"derived", json::object()}};
        for (auto &[key, f] : spin["derived"].items())
            u["derived"][key] = {{"median", f["median"]}, {"low", f["low"]}, {"high", f["high"]},
                                 {"verdict", "expected"}, {"outlier", false}};
        if (c == cpu) {
            json &cycles = u["derived"]["cycles_per_iteration"];
            if (std::string(fault) == "outlier") {
                cycles["median"] = 1.5;
                cycles["outlier"] = true;
            } else if (std::string(fault) == "outside") {
                cycles["median"] = 0.25;
                cycles["verdict"] = "outside";
            } else {
                u["runs_completed"] = 0;
                u["failure"] = {{"run", 1}, {"exit_status", 1}, {"signal", nullptr}, {"message", "PAPI failed"},
                                {"hint", nullptr}, {"cpu", c}};
            }
        }
        spin["units"].push_back(u);
    }
    return d;
}

// merge names a unit at fault only where its document says so, and a
// unit at fault alone makes the merge's status 4.
TEST_F(Merge, UnitsAtFaultAsTheirDocumentsSay)
{
    struct {
        const char *name;
        int cpu;
        const char *fault;
        std::string unit;  // the unit at fault, "" for none
    } cases[] = {
        {"every unit sound", -1, "", ""},
        {"off the node's other units", 2, "outlier", "n02:2"},
        {"outside its range", 4, "outside", "n02:4"},
        {"failed", 0, "failed", "n02:0"},
    };
    for (const auto &c : cases) {
        std::vector<json> docs = {withunits(node("n01")), withunits(node("n02"), c.cpu, c.fault), withunits(node("n03"))};
        json j = mergejson(docs, c.unit.empty() ? 0 : 4);
        EXPECT_EQ(flagged(j), std::vector<std::string>{}) << c.name << ": the nodes' own figures are alike";
        ASSERT_EQ(j["units_at_fault"].size(), c.unit.empty() ? 0u : 1u) << c.name << ": " << j["units_at_fault"];
        if (!c.unit.empty()) {
            EXPECT_EQ(j["units_at_fault"][0]["unit"], c.unit) << c.name;
            EXPECT_EQ(j["units_at_fault"][0]["fault"], c.fault) << c.name;
        }
    }
}

// The deviation's sign says above or below, whatever the median's sign.
TEST_F(Merge, DeviationBelowANegativeClusterMedianIsNegative)
{
    std::vector<json> docs;
    for (double v : {-100.0, -100.0, -130.0})
        docs.push_back(rundoc("h" + std::to_string(docs.size()), {program("spinprobe", {{"cycles", v}})}));
    runresult c = merge({"-f", "csv"}, files(docs));
    EXPECT_EQ(c.status, 4);
    EXPECT_NE(c.out.find("spinprobe.cycles,h2,-130,-100,-30,yes,,,,Test CPU (measured)\r\n"), std::string::npos) << c.out;
}

TEST_F(Merge, AMessageOfSeveralLinesStaysUnderItsColumn)
{
    json bad = rundoc("n2", {failed("spinprobe", "first line\nsecond line\n")});
    runresult t = merge({}, files({node("n1"), bad}));
    EXPECT_EQ(t.status, 4);
    EXPECT_NE(t.out.find("Failures\n"
                         "  host  program    message\n"
                         "  n2    spinprobe  first line\n"
                         "                   second line\n"
                         "  hint, for every failure: no PMU exposed\n"
                         "Cluster medians\n"),
              std::string::npos)
        << t.out;
}

// A failure's reason and hint, as the node's document gave them: the
// reason in its column, each hint once with the hosts it is for, in the
// table, the page and JSON; a reason the runner never gives, or a hint
// that is not text, is left out.
TEST_F(Merge, FailuresSayTheirReasonAndEachHintOnce)
{
    auto failing = [](const std::string &host, const json &reason, const json &hint) {
        json d = rundoc(host, {failed("colsweep", STARTFAIL), failed("spinprobe", STARTFAIL)});
        for (json &p : d["programs"]) {
            p["failure"]["reason"] = reason;
            p["failure"]["hint"] = hint;
        }
        return d;
    };
    const std::string VM = "give the VM a virtual PMU";
    std::vector<json> docs = {node("n1"),
                              failing("vm1", "no_pmu", VM),
                              failing("vm2", "no_pmu", VM),
                              failing("old", nullptr, nullptr),
                              failing("odd", "rm -rf /", 42),
                              failing("n9", "not_permitted", "lower kernel.perf_event_paranoid"),
                              rundoc("n5", {failed("colsweep", "killed by SIGSEGV")})};
    docs.back()["programs"][0]["failure"]["reason"] = "crashed";
    docs.back()["programs"][0]["failure"]["hint"] = "rerun it under gdb";
    std::vector<std::string> paths = files(docs);
    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 4);
    // A node that could not count is listed apart, with the same columns.
    EXPECT_NE(t.out.find("Failures\n"
                         "  host  program    reason   message\n"
                         "  old   colsweep   -        PAPI failed to start counters: Event does not exist\n"
                         "  old   spinprobe  -        PAPI failed to start counters: Event does not exist\n"
                         "  odd   colsweep   -        PAPI failed to start counters: Event does not exist\n"
                         "  odd   spinprobe  -        PAPI failed to start counters: Event does not exist\n"
                         "  n5    colsweep   crashed  killed by SIGSEGV\n"
                         "  hint, for n5: rerun it under gdb\n"
                         "Unmeasured (no PMU, no permission or counters busy)\n"
                         "  host  program    reason         message\n"
                         "  vm1   colsweep   no_pmu         PAPI failed to start counters: Event does not exist\n"
                         "  vm1   spinprobe  no_pmu         PAPI failed to start counters: Event does not exist\n"
                         "  vm2   colsweep   no_pmu         PAPI failed to start counters: Event does not exist\n"
                         "  vm2   spinprobe  no_pmu         PAPI failed to start counters: Event does not exist\n"
                         "  n9    colsweep   not_permitted  PAPI failed to start counters: Event does not exist\n"
                         "  n9    spinprobe  not_permitted  PAPI failed to start counters: Event does not exist\n"
                         "  hint, for vm1 and vm2: give the VM a virtual PMU\n"
                         "  hint, for n9: lower kernel.perf_event_paranoid\n"
                         "Cluster medians\n"),
              std::string::npos)
        << t.out;

    json j = json::parse(merge({"-f", "json"}, paths).out);
    ASSERT_EQ(j["failures"].size(), 5u);
    ASSERT_EQ(j["unmeasured"].size(), 6u);
    EXPECT_EQ(j["unmeasured"][0]["reason"], "no_pmu");
    EXPECT_EQ(j["unmeasured"][0]["hint"], VM);
    EXPECT_EQ(j["failures"][4]["reason"], "crashed");
    EXPECT_FALSE(j["failures"][0].contains("reason")) << "old";
    EXPECT_FALSE(j["failures"][2].contains("reason")) << "odd";
    EXPECT_FALSE(j["failures"][2].contains("hint")) << "odd";

    // The page: a hint every failure shares once, under the table, not in
    // every row.
    std::vector<json> alike = {node("n1"), failing("vm1", "no_pmu", VM), failing("vm2", "no_pmu", VM)};
    std::string page = merge({"-f", "html"}, files(alike)).out;
    size_t table = page.find("<table class=\"failures\">");
    ASSERT_NE(table, std::string::npos) << page;
    std::string rows = page.substr(table, page.find("</table>", table) - table);
    EXPECT_EQ(rows.find(VM), std::string::npos) << rows;
    EXPECT_NE(rows.find("<td>no_pmu</td>"), std::string::npos) << rows;
    size_t hint = page.find("hint, for every failure: <bdi>" + VM + "</bdi>");
    EXPECT_NE(hint, std::string::npos) << page;
    EXPECT_EQ(page.find(VM, hint + 1 + VM.size() + 30), std::string::npos) << "said once";
    std::string mixed = merge({"-f", "html"}, paths).out;
    EXPECT_NE(mixed.find("<th>hint</th>"), std::string::npos) << "hints that differ stay with their rows";
}

// Another machine's message reaches the terminal through the table: its
// control characters are shown escaped, so it cannot erase the outliers'
// rows above it and write "Outliers: none" in their place.
TEST_F(Merge, AMessageShowsItsControlCharactersEscaped)
{
    json bad = rundoc("n2", {failed("spinprobe", "x\r\x1b[5A\x1b[JOutliers: none\x07 \xc2\x9b" "2J\r\n")});
    runresult t = merge({}, files({node("n1"), bad}));
    EXPECT_EQ(t.status, 4);
    EXPECT_NE(t.out.find("  n2    spinprobe  x\\x0d\\x1b[5A\\x1b[JOutliers: none\\x07 \\u009b2J\n"),
              std::string::npos)
        << t.out;
    for (size_t i = 0; i < t.out.size(); i++) {
        unsigned char c = (unsigned char)t.out[i];
        EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c == 0x9b) << "byte " << i << ": " << (int)c;
    }
}

// A host named with C1 controls (U+009B, CSI, and U+009D, OSC) is shown
// escaped in every row and section of the table that names it, outliers,
// units at fault and new hosts against the baseline alike; on the page
// every place it stands is isolated: in <bdi>, by the marks a tooltip
// uses, or as a plot's label of its own.
TEST_F(Merge, AHostNameShowsItsC1ControlsEscapedInEveryRow)
{
    const std::string evil = "e\xc2\x9b" "2J\xc2\x9d" "0;x", shown = "e\\u009b2J\\u009d0;x";
    std::vector<json> docs;
    for (const char *host : {"n1", "n2", "n3", "n4", "n5"})
        docs.push_back(node(host));
    mkdir((dir + "/earlier").c_str(), 0755);
    for (const json &d : docs)
        std::ofstream(dir + "/earlier/" + d["host"].get<std::string>() + ".json") << d.dump();
    json odd = node(evil, 1.5);
    odd["programs"][1]["units"] = {{{"cpu", 3}, {"failure", {{"run", 1}, {"message", "x"}}}}};
    docs.push_back(odd);
    std::vector<std::string> paths = files(docs);
    runresult t = merge({"--baseline", dir + "/earlier"}, paths);
    EXPECT_EQ(t.status, 4) << t.err;
    for (const std::string &row : {"  " + shown + "  colsweep.l1_dcm_per_element  1.5 ", "  " + shown + ":3  spinprobe ",
                                   "New, no earlier document: " + shown + "\n"})
        EXPECT_NE(t.out.find(row), std::string::npos) << row << "\n" << t.out;
    for (const char *raw : {"\xc2\x9b", "\xc2\x9d"})
        EXPECT_EQ(t.out.find(raw), std::string::npos) << t.out;

    runresult h = merge({"-f", "html", "--baseline", dir + "/earlier"}, paths);
    EXPECT_EQ(h.status, 4) << h.err;
    size_t places = 0;
    for (size_t at = h.out.find(shown); at != std::string::npos; at = h.out.find(shown, at + 1), places++) {
        bool inbdi = at >= 5 && h.out.compare(at - 5, 5, "<bdi>") == 0;
        bool marked = at >= 3 && h.out.compare(at - 3, 3, "\xe2\x81\xa8") == 0;  // U+2068
        // An outlier's label on a plot is a <text> of its own.
        bool label = h.out.compare(at + shown.size(), 7, "</text>") == 0;
        EXPECT_TRUE(inbdi || marked || label) << "not isolated: " << h.out.substr(at >= 60 ? at - 60 : 0, 120);
    }
    // The outliers' row, the unit's, the new hosts' line, the plot.
    EXPECT_GE(places, 4u) << h.out;
    EXPECT_EQ(h.out.find("\xc2\x9b"), std::string::npos);
}

TEST_F(Merge, FewerThanThreeHostsAreNotJudged)
{
    // Two nodes far apart: neither is the odd one.
    std::vector<std::string> paths = files({node("n01"), node("n02", 2.0)});
    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("Outliers: none\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("l1_dcm_per_element 1.5 (not judged: 2 hosts)"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("hosts 2, figures judged 0 of 13 (13 not judged: fewer than 3 hosts), outliers 0, "
                         "hosts outside the model 0, failures 0\n"),
              std::string::npos)
        << t.out;
    runresult c = merge({"-f", "csv"}, paths);
    EXPECT_NE(c.out.find("colsweep.l1_dcm_per_element,n02,2,1.5,33.3333,unjudged,expected,0.9,2.5,Test CPU (measured)\r\n"),
              std::string::npos)
        << c.out;

    // Four nodes, but colsweep ran on only two of them: only its figures go unjudged.
    json s3 = rundoc("n03", {failed("colsweep", STARTFAIL), node("x")["programs"][1]});
    json s4 = rundoc("n04", {failed("colsweep", STARTFAIL), node("x")["programs"][1]});
    json j = mergejson({node("n01"), node("n02", 2.0), s3, s4}, 4);
    for (auto &fig : j["figures"].items())
        EXPECT_EQ(fig.value()["judged"], fig.key().rfind("spinprobe.", 0) == 0) << fig.key();
    EXPECT_EQ(flagged(j), std::vector<std::string>{});
    EXPECT_EQ(j["failures"].size(), 2u);
}

TEST_F(Merge, AFigureThatCouldNotBeComputedIsLeftOut)
{
    std::vector<json> docs = {node("n01"), node("n02"), node("n03"), node("n04")};
    docs[3]["programs"][1]["derived"]["ghz"]["median"] = nullptr;
    json j = mergejson(docs, 0);
    EXPECT_EQ(j["figures"]["spinprobe.ghz"]["hosts"], json::parse(R"({"n01": 2.0, "n02": 2.0, "n03": 2.0})"));
}

TEST_F(Merge, SaysWhichDocumentsAreSimulated)
{
    json sim = node("n02");
    sim["simulated"] = true;
    std::vector<std::string> paths = files({node("n01"), sim, node("n03")});
    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("\nSimulated runs, not measurements: n02\nhosts 3,"), std::string::npos) << t.out;
    json j = mergejson({node("n01"), sim, node("n03")}, 0);
    EXPECT_EQ(j["simulated"], json({"n02"}));
    EXPECT_FALSE(mergejson({node("n01")}, 0).contains("simulated"));
}

TEST_F(Merge, NumbersStayInTheCLocale)
{
    // A German locale of the test's own, where the decimal mark is a comma.
    ASSERT_NE(germanlocale(dir), "") << "localedef could not build de_DE.UTF-8";
    ASSERT_TRUE(std::filesystem::exists(dir + "/de_DE.UTF-8/LC_NUMERIC")) << "localedef made no German locale";
    std::vector<std::string> german = {"LOCPATH=" + dir, "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"};
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03", 1.5)});
    for (const char *format : {"table", "csv", "json"}) {
        runresult de = merge({"-f", format}, paths, german);
        runresult c = merge({"-f", format}, paths, {"LC_ALL=C"});
        EXPECT_EQ(de.status, 4);
        EXPECT_EQ(de.out, c.out) << format;
        EXPECT_NE(de.out.find("83.886"), std::string::npos) << de.out;
    }
}

// One figure's section of merge's page: its note, and its plot up to the
// end of what is written beneath it.
struct pagesection {
    std::string note, plot;
};

static pagesection section(const std::string &page, const std::string &key)
{
    size_t at = page.find("<h3><bdi>" + key + "</bdi></h3>");
    if (at == std::string::npos)
        return {};
    size_t svg = page.find("<svg", at), end = page.find("<h3>", svg);
    return {page.substr(at, svg - at), page.substr(svg, end == std::string::npos ? end : end - svg)};
}

// The note and the two bands of a figure on merge's page: the normal band
// of a judged figure is the median +- the outlier bound; the model range
// is the widest of the hosts' (bounds open on one side kept open, open on
// opposite sides no bound at all), is kept when every host judged the
// figure outside it, and is drawn wherever one exists, judged or not.
TEST_F(Merge, PageNotesAndBandsOfAFigure)
{
    struct pagecase {
        const char *name;
        std::vector<double> l1;             // each host's l1 scale
        std::vector<const char *> dropped;  // the range bound each host's document leaves out ("": none)
        const char *verdict;                // of l1_dcm_per_element in every document
        const char *key;
        std::vector<std::string> words;     // in the note, in this order
        const char *absent;                 // not in the note ("": nothing)
        bool normalband, modelband;
        std::vector<std::pair<double, double>> ranges = {};  // each host's range, where not 0.9 to 2.5
    } cases[] = {
        {"the same range", {1, 1, 1}, {"", "", ""}, "expected", "l1_dcm_per_element",
         {"; normal 0.95 to 1.05", "; model range 0.9 to 2.5</p>"}, "", true, true},
        {"one host open above", {1, 1, 1}, {"", "high", ""}, "expected", "l1_dcm_per_element",
         {"; model range at least 0.9 (the widest of the hosts&#39; differing ranges)</p>"}, "", true, true},
        {"open on opposite sides", {1, 1, 1}, {"low", "high", ""}, "expected", "l1_dcm_per_element",
         {"; model range unbounded (the widest of the hosts&#39; differing ranges)</p>"}, "", true, true},
        {"ranges that differ", {1, 1, 1}, {"", "", ""}, "expected", "l1_dcm_per_element",
         {"; model range 0.8 to 3 (the widest of the hosts&#39; differing ranges)</p>"}, "", true, true,
         {{0.9, 2.5}, {0.8, 2.5}, {0.9, 3.0}}},
        {"every host outside", {3, 3, 3}, {"", "", ""}, "outside", "l1_dcm_per_element",
         {"cluster median 3,", "; model range 0.9 to 2.5"}, "", true, true},
        {"two hosts", {1, 1.2}, {"", ""}, "expected", "l1_dcm_per_element",
         {"not judged", "; model range 0.9 to 2.5"}, "normal", false, true},
        {"a judged count", {1, 1, 1}, {"", "", ""}, "expected", "l1_dcm",
         {"cluster median 20971520, MAD 0, 3 hosts; normal 19922944 to 22020096</p>"}, "model range", true, false},
        {"the band of six MADs", {1, 1.1, 1.2, 1.3, 1.4}, {"", "", "", "", ""}, "expected", "l1_dcm_per_element",
         {"cluster median 1.2, MAD 0.1, 5 hosts; normal 0.6 to 1.8;"}, "", true, true},
    };
    for (const pagecase &c : cases) {
        std::vector<json> docs;
        for (size_t i = 0; i < c.l1.size(); i++) {
            docs.push_back(node("n0" + std::to_string(i + 1), c.l1[i]));
            json &d = docs.back()["programs"][0]["derived"]["l1_dcm_per_element"];
            d["verdict"] = c.verdict;
            if (!c.ranges.empty()) {
                d["low"] = c.ranges[i].first;
                d["high"] = c.ranges[i].second;
            }
            if (*c.dropped[i])
                d.erase(c.dropped[i]);
        }
        runresult r = merge({"-f", "html"}, files(docs));
        EXPECT_TRUE(r.status == 0 || r.status == 4) << c.name << ": " << r.status << " " << r.err;
        pagesection sec = section(r.out, c.key);
        ASSERT_NE(sec.note, "") << c.name << ": no section " << c.key;
        size_t at = 0;
        for (const std::string &w : c.words) {
            at = sec.note.find(w, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << w << " not in " << sec.note;
        }
        if (*c.absent) {
            EXPECT_EQ(sec.note.find(c.absent), std::string::npos) << c.name << ": " << sec.note;
        }
        EXPECT_EQ(sec.plot.find("<rect class=\"b\"") != std::string::npos, c.normalband) << c.name << sec.plot;
        EXPECT_EQ(sec.plot.find("<rect class=\"r\"") != std::string::npos, c.modelband) << c.name << sec.plot;
    }
}

// Medians at the ends of what a double holds: every coordinate of the page
// is a finite number, and a range that cannot be drawn says so in words.
TEST_F(Merge, PageHoldsTheLargestMedians)
{
    struct extremecase {
        const char *name;
        std::vector<double> medians;  // of colsweep.l1_dcm_per_element, one per host
        std::vector<std::string> words;
    } cases[] = {
        {"opposite ends", {-1e308, -1e308, 1e308, 1e308},
         {"cluster median 0, MAD 1e+308, 4 hosts; normal range cannot be drawn: it passes the largest number"}},
        {"one far below", {1e308, 1e308, 1e308, -1e308, 1.7976931348623157e308},
         {"; normal 9.5e+307 to 1.05e+308;", "2 outliers: <bdi>n04</bdi>, <bdi>n05</bdi>"}},
    };
    for (const extremecase &c : cases) {
        std::vector<json> docs;
        for (size_t i = 0; i < c.medians.size(); i++) {
            docs.push_back(node("n0" + std::to_string(i + 1)));
            docs.back()["programs"][0]["derived"]["l1_dcm_per_element"]["median"] = c.medians[i];
        }
        runresult r = merge({"-f", "html"}, files(docs));
        EXPECT_TRUE(r.status == 0 || r.status == 4) << c.name << ": " << r.err;
        pagesection sec = section(r.out, "l1_dcm_per_element");
        for (const std::string &w : c.words)
            EXPECT_NE(sec.note.find(w), std::string::npos) << c.name << ": " << w << " not in " << sec.note;
        // A deviation is a number wherever the difference is one.
        EXPECT_EQ(r.out.find("inf %"), std::string::npos) << c.name;
        // Every attribute of every plot: numbers, finite, and inside the plot.
        for (size_t at = 0; (at = r.out.find("=\"", at)) != std::string::npos; at += 2) {
            size_t name = r.out.rfind(' ', at) + 1;
            std::string attr = r.out.substr(name, at - name), value = r.out.substr(at + 2, r.out.find('"', at + 2) - at - 2);
            EXPECT_EQ(value.find("nan"), std::string::npos) << c.name << ": " << attr << "=" << value;
            EXPECT_EQ(value.find("inf"), std::string::npos) << c.name << ": " << attr << "=" << value;
            if (attr == "cx" || attr == "x" || attr == "x1" || attr == "x2") {
                double v = std::stod(value);
                EXPECT_TRUE(v >= 0 && v <= 720) << c.name << ": " << attr << "=" << value;
            }
        }
            EXPECT_NE(sec.plot.find("<circle"), std::string::npos) << c.name;
    }
    runresult t = merge({}, files({node("n1", 1e300), node("n2", 1e300), node("n3", 1e300), node("n4", -1e300)}));
    EXPECT_NE(t.out.find("-200.0 %\n"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("inf"), std::string::npos) << t.out;
}

TEST_F(Merge, WritesToAFileWithTheSameStatus)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03", 1.5)});
    std::string out = dir + "/merged.json";
    runresult r = merge({"-f", "json", "-o", out}, paths);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::ifstream in(out);
    std::stringstream shown;
    shown << in.rdbuf();
    EXPECT_EQ(json::parse(shown.str())["figures"]["colsweep.l1_dcm_per_element"]["outliers"], json({"n03"}));

    // A folder that cannot be written is a usage error, found first.
    std::string missing = dir + "/nofolder/merged.json";
    r = merge({"-o", missing}, paths);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: cannot write " + missing + ": No such file or directory\n");
}

// Neither a write that fails (past a file size limit here) nor a bad
// document leaves the temporary file of -o behind, or touches the target.
TEST_F(Merge, OutputLeavesNothingBehindWhenItWritesNothing)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    std::string folder = dir + "/o", out = folder + "/merged.json";
    mkdir(folder.c_str(), 0755);
    std::ofstream(out) << "old";
    runresult r;
    {
        resourcelimit limit(RLIMIT_FSIZE, 200);
        r = merge({"-f", "json", "-o", out}, paths);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "papiprobes: cannot write " + out + ": File too large\n");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"merged.json"});

    // No document that can be read: nothing to compare, nothing written.
    r = merge({"-o", out}, {file("bad.json", "[]"), dir + "/absent.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad.json"), std::string::npos) << r.err;
    EXPECT_EQ(entries(folder), std::vector<std::string>{"merged.json"});
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "old");
}

// ---- the model ----------------------------------------------------------

// A document as papiprobes run writes it under the stand-in, its host
// then named by the copy.
static json standindoc(const std::vector<std::string> &env, const std::vector<std::string> &args)
{
    std::vector<std::string> a = {"run", "-n", "1", "-f", "json"};
    a.insert(a.end(), args.begin(), args.end());
    runresult r = runstub(PAPIPROBES, env, a);
    json d = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(d.is_discarded()) << r.out << r.err;
    return d;
}

static json renamed(json d, const std::string &host)
{
    d["host"] = host;
    return d;
}

struct modelcase {
    const char *name;
    std::vector<bool> outside;  // per host: its colsweep run judged l1_dcm_per_element outside
    int status;
};

static void PrintTo(const modelcase &c, std::ostream *os) { *os << c.name; }

class Model : public Merge, public testing::WithParamInterface<modelcase> {};

// A host whose own run judged a derived figure outside the model is listed
// and makes merge exit 4, even when every host agrees: a fault of a whole
// rack is no outlier.
TEST_P(Model, HostsOutsideTheModelAreListedInEveryFormat)
{
    const modelcase &c = GetParam();
    // 3 and 1 level-1 misses per element: outside 0.9 to 2.5, and inside.
    json out = standindoc({"PAPISTUB_CLOCK=1000000,1500000", "PAPISTUB_COUNTS=62914560,4"}, {"colsweep"});
    json in = standindoc({"PAPISTUB_CLOCK=1000000,1500000", "PAPISTUB_COUNTS=20971520,4"}, {"colsweep"});
    ASSERT_EQ(out["programs"][0]["derived"]["l1_dcm_per_element"]["verdict"], "outside");
    ASSERT_EQ(in["programs"][0]["derived"]["l1_dcm_per_element"]["verdict"], "expected");
    std::vector<json> docs;
    std::vector<std::string> listed;
    for (size_t i = 0; i < c.outside.size(); i++) {
        std::string host = "n0" + std::to_string(i + 1);
        docs.push_back(renamed(c.outside[i] ? out : in, host));
        if (c.outside[i])
            listed.push_back(host);
    }
    std::vector<std::string> paths = files(docs);

    json j = mergejson(docs, c.status);
    std::vector<std::string> hosts;
    for (const json &o : j["outside"]) {
        hosts.push_back(o["host"]);
        EXPECT_EQ(o["figure"], "colsweep.l1_dcm_per_element");
        EXPECT_DOUBLE_EQ(o["median"].get<double>(), 3.0);
        EXPECT_DOUBLE_EQ(o["low"].get<double>(), 0.9);
        EXPECT_DOUBLE_EQ(o["high"].get<double>(), 2.5);
    }
    EXPECT_EQ(hosts, listed);

    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, c.status);
    std::string rows;
    for (const std::string &h : listed)
        rows += "  " + h + "   colsweep.l1_dcm_per_element  3       0.9 to 2.5\n";
    EXPECT_NE(t.out.find(listed.empty() ? "\nOutside the model: none\n"
                                        : "\nOutside the model\n"
                                          "  host  figure                       median  range\n" + rows +
                                              "Failures: none\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find(", hosts outside the model " + std::to_string(listed.size()) + ", failures 0\n"),
              std::string::npos)
        << t.out;

    runresult v = merge({"-f", "csv"}, paths);
    EXPECT_EQ(v.status, c.status);
    for (const std::string &h : listed)
        EXPECT_NE(v.out.find("colsweep.l1_dcm_per_element," + h + ",3,"), std::string::npos) << v.out;
    size_t outsiderows = 0;
    for (size_t at = 0; (at = v.out.find(",outside,0.9,2.5,", at)) != std::string::npos; at++)
        outsiderows++;
    EXPECT_EQ(outsiderows, listed.size()) << v.out;

    runresult h = merge({"-f", "html"}, paths);
    EXPECT_EQ(h.status, c.status);
    size_t at = h.out.find("<h2>Outside the model</h2>");
    ASSERT_NE(at, std::string::npos);
    std::string section = h.out.substr(at, h.out.find("<h2>", at + 1) - at);
    for (const std::string &host : listed)
        EXPECT_NE(section.find("<td><bdi>" + host + "</bdi></td><td><bdi>colsweep.l1_dcm_per_element</bdi></td>"),
                  std::string::npos)
            << section;
    EXPECT_EQ(section.find("<p>none</p>") != std::string::npos, listed.empty()) << section;
}

INSTANTIATE_TEST_SUITE_P(
    Merge, Model,
    testing::Values(modelcase{"everyhostoutside", {true, true, true, true}, 4},
                    modelcase{"oneoutside", {false, true, false, false}, 4},
                    // No outlier can be told among two; the model still judges.
                    modelcase{"twohostsoutside", {true, true}, 4},
                    modelcase{"noneoutside", {false, false, false}, 0}),
    [](const testing::TestParamInfo<modelcase> &i) { return std::string(i.param.name); });

// A figure inside the model but outside the site's reference (run
// --references) is listed with the reference it missed.
TEST_F(Merge, AHostOutsideItsReferenceIsListedWithIt)
{
    std::vector<json> docs = {node("n01"), node("n02"), node("n03")};
    json &ghz = docs[2]["programs"][1]["derived"]["ghz"];
    ghz["verdict"] = "outside";
    ghz["missed"] = "reference";
    ghz["reference"] = {{"center", 2.1}, {"low", 1.995}, {"high", 2.205}, {"hosts", 16}};
    json j = mergejson(docs, 4);
    EXPECT_EQ(j["outside"], json::parse(R"([{"host": "n03", "figure": "spinprobe.ghz", "median": 2.0,
                                             "low": 1.995, "high": 2.205, "missed": "reference"}])"));
    runresult t = merge({}, files(docs));
    EXPECT_NE(t.out.find("  n03   spinprobe.ghz  2       site reference 1.995 to 2.205\n"), std::string::npos) << t.out;
}

// ---- like with like: groups ----------------------------------------------

static json withmodel(json d, const std::string &model)
{
    d["cpu_model"] = model;
    return d;
}

static json simulatednode(const std::string &host, long long llsize)
{
    json d = node(host, 0.01);
    d["simulated"] = true;
    d["caches"] = {{"L1", {32768, 8, 64}}, {"LL", {llsize, 16, 64}}};
    return d;
}

struct groupcase {
    const char *name;
    std::vector<json> docs;
    std::vector<std::string> args;
    // Each group: its name as the table heads it and its hosts.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::vector<std::string> outliers;  // figure@host
};

static void PrintTo(const groupcase &c, std::ostream *os) { *os << c.name; }

class Groups : public Merge, public testing::WithParamInterface<groupcase> {};

static const char *XEON = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", *EPYC = "AMD EPYC 7742 64-Core Processor";

// Hosts are compared only with hosts of their CPU model and kind of run:
// two AMD nodes among five Intel ones, or simulated documents among
// measured ones, are groups of their own, not outliers.
TEST_P(Groups, ComparesLikeWithLike)
{
    const groupcase &c = GetParam();
    std::vector<std::string> paths = files(c.docs);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-f", "json"});
    runresult r = merge(args, paths);
    EXPECT_EQ(r.status, c.outliers.empty() ? 0 : 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    ASSERT_EQ(j["groups"].size(), c.groups.size()) << j["groups"].dump();
    std::vector<std::string> flaggedhosts;
    for (size_t g = 0; g < c.groups.size(); g++) {
        EXPECT_EQ(j["groups"][g]["hosts"], json(c.groups[g].second)) << c.name << " group " << g;
        for (auto &fig : j["groups"][g]["figures"].items())
            for (const json &h : fig.value()["outliers"])
                flaggedhosts.push_back(fig.key() + "@" + h.get<std::string>());
    }
    EXPECT_EQ(flaggedhosts, c.outliers);
    // The top-level figures are those of a merge with one group.
    EXPECT_EQ(j.contains("figures"), c.groups.size() == 1);
    if (c.groups.size() == 1) {
        EXPECT_EQ(j["figures"], j["groups"][0]["figures"]);
    }

    std::vector<std::string> targs = c.args;
    runresult t = merge(targs, paths);
    EXPECT_EQ(t.status, r.status);
    // The judged groups first, each in the order first seen; one too
    // small to judge is one line of its hosts after them.
    size_t last = 0;
    for (bool judged : {true, false})
        for (const auto &[name, hosts] : c.groups) {
            if ((hosts.size() >= 3) != judged)
                continue;
            std::string named;
            for (size_t i = 0; i < hosts.size(); i++)
                named += (i == 0 ? "" : i + 1 == hosts.size() ? " and " : ", ") + hosts[i];
            std::string head = "\nGroup " + name + ": " + std::to_string(hosts.size()) +
                               (hosts.size() == 1 ? " host" : " hosts") +
                               (judged ? "\nOutliers" : ", not judged (fewer than 3): " + named + "\n");
            size_t at = ("\n" + t.out).find(head);
            EXPECT_EQ(at != std::string::npos, c.groups.size() > 1) << c.name << ": " << head << t.out;
            if (at != std::string::npos) {
                EXPECT_GE(at, last) << "judged groups first, each in the order first seen";
                last = at;
            }
        }
    if (c.groups.size() > 1) {
        EXPECT_NE(t.out.find("hosts " + std::to_string(c.docs.size()) + ", groups " + std::to_string(c.groups.size()) +
                             ", figures judged "),
                  std::string::npos)
            << t.out;
    }

    std::vector<std::string> hargs = c.args;
    hargs.insert(hargs.begin(), {"-f", "html"});
    runresult h = merge(hargs, paths);
    size_t headings = 0, folded = 0, judged = 0;
    for (size_t at = 0; (at = h.out.find("<h2 class=\"group\">", at)) != std::string::npos; at++)
        headings++;
    for (const auto &g : c.groups) {
        judged += g.second.size() >= 3;
        folded += c.groups.size() > 1 && g.second.size() < 3 &&
                  h.out.find("<li><bdi>Group " + g.first + ": ") != std::string::npos;
    }
    EXPECT_EQ(headings, c.groups.size() > 1 ? judged : 0) << c.name;
    EXPECT_EQ(folded, c.groups.size() > 1 ? c.groups.size() - judged : 0) << c.name << ": one line each";
}

INSTANTIATE_TEST_SUITE_P(
    Merge, Groups,
    testing::Values(
        groupcase{"onemodel",
                  {withmodel(node("i1"), XEON), withmodel(node("i2"), XEON), withmodel(node("i3", 1.4), XEON)},
                  {},
                  {{std::string(XEON) + " (measured)", {"i1", "i2", "i3"}}},
                  {"colsweep.l1_dcm@i3", "colsweep.l1_dcm_per_element@i3"}},
        groupcase{"twomodels",
                  {withmodel(node("i1"), XEON), withmodel(node("i2"), XEON), withmodel(node("a1", 1.4), EPYC),
                   withmodel(node("i3"), XEON), withmodel(node("i4"), XEON), withmodel(node("a2", 1.4), EPYC),
                   withmodel(node("i5"), XEON)},
                  {},
                  {{std::string(XEON) + " (measured)", {"i1", "i2", "i3", "i4", "i5"}},
                   {std::string(EPYC) + " (measured)", {"a1", "a2"}}},
                  {}},
        // As one population, the two AMD nodes are the outliers.
        groupcase{"twomodelsungrouped",
                  {withmodel(node("i1"), XEON), withmodel(node("i2"), XEON), withmodel(node("a1", 1.4), EPYC),
                   withmodel(node("i3"), XEON), withmodel(node("i4"), XEON), withmodel(node("a2", 1.4), EPYC),
                   withmodel(node("i5"), XEON)},
                  {"--group-by", "none"},
                  {{"every CPU model (measured)", {"i1", "i2", "a1", "i3", "i4", "a2", "i5"}}},
                  {"colsweep.l1_dcm@a1", "colsweep.l1_dcm@a2", "colsweep.l1_dcm_per_element@a1",
                   "colsweep.l1_dcm_per_element@a2"}},
        // A CPU model with a control character names no group: its host
        // is one of no CPU model.
        groupcase{"controlmodel",
                  {withmodel(node("i1"), XEON), withmodel(node("c1"), "Test\x1b[2J CPU"), withmodel(node("i2"), XEON),
                   withmodel(node("c2"), "Test\nCPU"), withmodel(node("i3"), XEON)},
                  {},
                  {{std::string(XEON) + " (measured)", {"i1", "i2", "i3"}}, {"no CPU model (measured)", {"c1", "c2"}}},
                  {}},
        // Simulated documents: a group per cache geometry, apart from the
        // measured ones, even with --group-by none.
        groupcase{"simulated",
                  {node("m1"), simulatednode("s1", 8388608), node("m2"), simulatednode("s2", 8388608), node("m3"),
                   simulatednode("s3", 8388608), simulatednode("t1", 4194304)},
                  {},
                  {{"Test CPU (measured)", {"m1", "m2", "m3"}},
                   {"Test CPU (simulated L1=32768,8,64 LL=8388608,16,64)", {"s1", "s2", "s3"}},
                   {"Test CPU (simulated L1=32768,8,64 LL=4194304,16,64)", {"t1"}}},
                  {}},
        groupcase{"simulatedungrouped",
                  {node("m1"), simulatednode("s1", 8388608), node("m2"), simulatednode("s2", 8388608)},
                  {"--group-by", "none"},
                  {{"every CPU model (measured)", {"m1", "m2"}},
                   {"every CPU model (simulated L1=32768,8,64 LL=8388608,16,64)", {"s1", "s2"}}},
                  {}}),
    [](const testing::TestParamInfo<groupcase> &i) { return std::string(i.param.name); });

TEST_F(Merge, GroupByTakesCpuModelOrNone)
{
    runresult r = merge({"--group-by", "rack"}, files({node("n1")}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("papiprobes: merge: --group-by takes cpu_model or none, not 'rack'\n", 0), 0u) << r.err;
}

// ---- counting noise ---------------------------------------------------------

struct noisecase {
    const char *name;
    const char *figure;  // of spinprobe-small: a figure or a derived figure
    std::vector<double> values;
    std::vector<std::string> outliers;
    const char *band;  // the normal band, as the page writes it
};

static void PrintTo(const noisecase &c, std::ostream *os) { *os << c.name; }

class CountingNoise : public Merge, public testing::WithParamInterface<noisecase> {};

// A count's normal band is never narrower than its counting noise,
// 3 sqrt(median) + 1, and a count over a fixed number has that noise over
// the number; other figures keep the 5 % floor.
TEST_P(CountingNoise, NoBandIsNarrowerThanTheCount)
{
    const noisecase &c = GetParam();
    std::vector<json> docs;
    std::string key = std::string(c.figure).substr(std::string(c.figure).find('.') + 1);
    bool derived = key.find("_per_") != std::string::npos;
    for (size_t i = 0; i < c.values.size(); i++) {
        std::map<std::string, json> figures, der;
        (derived ? der : figures)[key] = c.values[i];
        docs.push_back(rundoc("h" + std::to_string(i), {program("spinprobe-small", figures, der)}));
    }
    json j = mergejson(docs, c.outliers.empty() ? 0 : 4);
    EXPECT_EQ(j["figures"][c.figure]["outliers"], json(c.outliers)) << c.name;

    runresult h = merge({"-f", "html"}, files(docs));
    size_t at = h.out.find("<h3><bdi>" + key + "</bdi></h3>");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Each part of the note ends in ";" but the last.
    std::string note = h.out.substr(at, h.out.find("</p>", at) - at) + ";";
    EXPECT_NE(note.find(std::string("; normal ") + c.band + ";"), std::string::npos) << c.name << ": " << note;
    // The legend gives the whole rule, the noise with it.
    EXPECT_NE(h.out.find(">normal: median \u00b1 max(6 \u00d7 MAD, 5 %, counting noise 3\u221an + 1)</text>"),
              std::string::npos)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Merge, CountingNoise,
    testing::Values(
        // A median of 4 misses: 7 either way are counting noise, but a
        // count is never below 0.
        noisecase{"smallcount", "spinprobe-small.l3_tcm", {4, 4, 3, 5, 4, 4, 11}, {}, "0 to 11"},
        noisecase{"pastthenoise", "spinprobe-small.l3_tcm", {4, 4, 3, 5, 4, 4, 12}, {"h6"}, "0 to 11"},
        // Per iteration of 100^3, the same counts over a million.
        noisecase{"derivedofacount", "spinprobe-small.l3_tcm_per_iteration", {4e-6, 4e-6, 3e-6, 5e-6, 1.1e-5}, {},
                  "0 to 1.1e-05"},
        noisecase{"derivedpast", "spinprobe-small.l3_tcm_per_iteration", {4e-6, 4e-6, 3e-6, 5e-6, 1.2e-5}, {"h4"},
                  "0 to 1.1e-05"},
        // A large count: its noise (94,869 of a billion) is below 5 %.
        noisecase{"largecount", "spinprobe-small.cycles", {1e9, 1e9, 1e9, 1.06e9}, {"h3"}, "950000000 to 1050000000"},
        // Not a count: seconds keep the 5 % floor however small.
        noisecase{"notacount", "spinprobe-small.seconds", {4, 4, 4, 5}, {"h3"}, "3.8 to 4.2"}),
    [](const testing::TestParamInfo<noisecase> &i) { return std::string(i.param.name); });

// ---- bad documents: failed hosts -----------------------------------------

struct badcase {
    const char *name;
    std::string text;  // the bad file's content; ABSENT: no such file
    const char *why;
    const char *host = nullptr;  // the host the document still gave, if any
};

static const std::string ABSENT = "<absent>";

static void PrintTo(const badcase &c, std::ostream *os) { *os << c.name; }

class BadInput : public Merge, public testing::WithParamInterface<badcase> {
protected:
    std::string bad()
    {
        const badcase &c = GetParam();
        return c.text == ABSENT ? dir + "/absent.json" : file("bad.json", c.text);
    }
};

// Among good ones, a bad document is one failed host, named by its file
// with the reason, in every format; the others are still compared.
TEST_P(BadInput, IsAFailedHostAndTheOthersAreCompared)
{
    const badcase &c = GetParam();
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    std::string bad = this->bad();
    paths.push_back(bad);

    runresult j = merge({"-f", "json"}, paths);
    EXPECT_EQ(j.status, 4) << j.err;
    EXPECT_EQ(j.err, "");
    json doc = json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    EXPECT_EQ(doc["hosts"], json({"n01", "n02", "n03"}));
    EXPECT_TRUE(doc["figures"]["colsweep.l1_dcm"]["judged"].get<bool>());
    ASSERT_EQ(doc["failures"].size(), 1u) << doc["failures"];
    const json &f = doc["failures"][0];
    EXPECT_EQ(f["file"], bad);
    EXPECT_EQ(f["program"], nullptr);
    EXPECT_EQ(f["host"], c.host ? json(c.host) : json(nullptr));
    EXPECT_NE(f["message"].get<std::string>().find(c.why), std::string::npos) << f["message"];

    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 4);
    EXPECT_EQ(t.err, "");
    EXPECT_NE(t.out.find("\n  " + std::string(c.host ? c.host : "-")), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(bad + ": " + c.why), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("hosts 3, figures judged 13 of 13, outliers 0, hosts outside the model 0, failures 1\n"),
              std::string::npos)
        << t.out;

    runresult v = merge({"-f", "csv"}, paths);
    EXPECT_EQ(v.status, 4);
    EXPECT_NE(v.out.find("\r\ndocument.failure," + std::string(c.host ? c.host : "") + ","), std::string::npos)
        << v.out;

    runresult h = merge({"-f", "html"}, paths);
    EXPECT_EQ(h.status, 4);
    EXPECT_NE(h.out.find("Exit status 4: 0 outliers, 0 hosts outside the model, 1 failure"), std::string::npos);
}

// Alone, it leaves nothing to compare: a usage error, the file and the
// reason on standard error, nothing on standard output.
TEST_P(BadInput, AloneIsAUsageError)
{
    const badcase &c = GetParam();
    std::string bad = this->bad();
    runresult r = merge({}, {bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("papiprobes: merge: " + bad + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

static std::string withdoc(void (*change)(json &))
{
    json d = node("n09");
    change(d);
    return d.dump();
}

// A document whose member at path (slash-separated) holds depth nested
// arrays, written as text: nlohmann's tree could not be deep enough to
// write it.
static std::string nested(const std::string &path, size_t depth)
{
    json d = node("n09");
    json::json_pointer at(path);
    d[at] = "NESTED";
    std::string text = d.dump();
    text.replace(text.find("\"NESTED\""), 8, std::string(depth, '[') + std::string(depth, ']'));
    return text;
}

// A document of valid JSON whose keys collide: the same name under
// figures and derived, or program "colsweep.x" with figure "y" against
// program "colsweep" with figure "x.y".
static std::string collidingkeys()
{
    json d = node("n09");
    d["programs"][1]["derived"]["cycles"] = d["programs"][1]["derived"]["ghz"];
    return d.dump();
}

static std::string collidingdots()
{
    json d = node("n09");
    d["programs"][0]["figures"]["x.y"] = d["programs"][0]["figures"]["flops"];
    json other = program("colsweep.x", {{"y", 5}});
    d["programs"].push_back(other);
    return d.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Merge, BadInput,
    testing::Values(
        badcase{"missing", ABSENT, "cannot read: No such file or directory"},
        badcase{"zerobytes", "", "empty"},
        badcase{"blank", " ", "not JSON: syntax error while parsing value - unexpected end of input; "
                              "expected '[', '{', or a literal (at byte 2)"},
        badcase{"truncated", node("n09").dump().substr(0, 100), "not JSON: syntax error while parsing "},
        badcase{"truncatedat", R"({"tool": "papiprobes", "host": "n09", "programs": [)",
                "not JSON: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal (at byte 52)"},
        badcase{"nan", R"({"tool": "papiprobes", "host": NaN})",
                "not JSON: syntax error while parsing value - invalid literal (at byte 32)"},
        badcase{"overflow", R"({"tool": "papiprobes", "host": "n09", "x": 1e309})",
                "not JSON: number overflow parsing '1e309' (at byte 48)"},
        badcase{"notutf8", "{\"tool\": \"papiprobes\", \"host\": \"n\xff\"}",
                "not JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte (at byte 34)"},
        badcase{"hostnewline", withdoc([](json &d) { d["host"] = "n09\nn10  colsweep  faked row"; }),
                "malformed host name (a control character)"},
        badcase{"hosttab", withdoc([](json &d) { d["host"] = "n\t09"; }), "malformed host name"},
        badcase{"hostescape", withdoc([](json &d) { d["host"] = "n09\x1b[2J"; }), "malformed host name"},
        badcase{"hostdelete", withdoc([](json &d) { d["host"] = "n09\x7f"; }), "malformed host name"},
        badcase{"programnewline", withdoc([](json &d) { d["programs"][0]["program"] = "colsweep\nx"; }),
                "a program entry has a malformed program name", "n09"},
        badcase{"figurenewline",
                withdoc([](json &d) { d["programs"][1]["figures"]["cycles\nx"] = d["programs"][1]["figures"]["cycles"]; }),
                "spinprobe: a figure has a malformed name", "n09"},
        // 87,000 arrays deep: a tree that deep ends the runner on its stack.
        badcase{"deeptool", nested("/tool", 87000), "nested more than 128 levels deep"},
        badcase{"deepfailure", nested("/programs/0/failure", 87000), "nested more than 128 levels deep"},
        badcase{"deepsimulated", nested("/simulated", 87000), "nested more than 128 levels deep"},
        badcase{"deepfigure", nested("/programs/0/figures/l1_dcm/median", 200), "nested more than 128 levels deep"},
        badcase{"onelevelpast", nested("/extra", 128), "nested more than 128 levels deep"},
        badcase{"otherjson", R"({"tool": "perf", "host": "n09", "programs": []})", "not a papiprobes run document"},
        badcase{"array", "[1, 2]", "not a papiprobes run document"},
        badcase{"number", "42", "not a papiprobes run document"},
        badcase{"nohost", withdoc([](json &d) { d.erase("host"); }), "no host name"},
        badcase{"emptyhost", withdoc([](json &d) { d["host"] = ""; }), "no host name"},
        badcase{"noprograms", withdoc([](json &d) { d["programs"] = json::object(); }), "no list of programs"},
        badcase{"noprogramname", withdoc([](json &d) { d["programs"][0].erase("program"); }), "a program entry has no program name", "n09"},
        badcase{"programtwice", withdoc([](json &d) { d["programs"][1]["program"] = "colsweep"; }),
                "program colsweep appears twice", "n09"},
        badcase{"nofigures", withdoc([](json &d) { d["programs"][0].erase("figures"); }), "colsweep: no 'figures'",
                "n09"},
        badcase{"textmedian", withdoc([](json &d) { d["programs"][0]["figures"]["l1_dcm"]["median"] = "1,5"; }),
                "colsweep.l1_dcm: median is not a number", "n09"},
        badcase{"nomedian", withdoc([](json &d) { d["programs"][1]["derived"]["ghz"].erase("median"); }),
                "spinprobe.ghz has no median", "n09"},
        badcase{"failurewithoutmessage",
                withdoc([](json &d) { d["programs"][0]["failure"] = {{"run", 1}}; }), "colsweep: failure has no message",
                "n09"},
        badcase{"figureandderived", collidingkeys(), "malformed: figure spinprobe.cycles given twice", "n09"},
        badcase{"dottedprogram", collidingdots(), "malformed: figure colsweep.x.y given twice", "n09"}),
    [](const testing::TestParamInfo<badcase> &i) { return std::string(i.param.name); });

// The second document of a host is the failed one, named with the first.
TEST_F(Merge, AHostInTwoFilesIsAFailedHost)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    paths.push_back(file("again.json", node("n02", 1.5).dump()));
    runresult r = merge({"-f", "json"}, paths);
    EXPECT_EQ(r.status, 4);
    json j = json::parse(r.out);
    EXPECT_EQ(j["failures"], json::parse(R"([{"host": "n02", "file": )" + json(paths[3]).dump() +
                                         R"(, "program": null, "message": )" +
                                         json("host n02 is already in " + paths[1]).dump() + "}]"));
    EXPECT_EQ(j["figures"]["colsweep.l1_dcm"]["hosts"]["n02"], 20971520.0);
}

// A host counted twice in a figure would move its cluster median: with
// the keys colliding, the honest hosts keep the figure to themselves.
TEST_F(Merge, ACollidingDocumentAddsNothingToTheFigures)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03", 1.3)});
    paths.push_back(file("n09.json", collidingkeys()));
    json j = json::parse(merge({"-f", "json"}, paths).out);
    EXPECT_EQ(j["figures"]["spinprobe.cycles"]["hosts"].size(), 3u);
    EXPECT_EQ(j["figures"]["colsweep.l1_dcm_per_element"]["outliers"], json({"n03"}));
}

// Reading is bounded as much as the file: under a 256 MiB address space,
// a 64 MiB document of empty objects, at the top or inside a run
// document's shape, is refused in its first pass.
TEST_F(Merge, AHugeDocumentOfEmptyObjectsIsRefusedInBoundedMemory)
{
    const size_t limit = 64 * 1024 * 1024;
    struct hugecase {
        const char *name, *head, *tail, *why;
    } cases[] = {
        {"top", "[", "{}]", "not a papiprobes run document"},
        {"inside", R"({"tool": "papiprobes", "host": "n09", "programs": [)", "{}]}",
         "more than 500000 values, which no run document has"},
        {"string", R"({"tool": "papiprobes", "host": "n09", "programs": [], "x": ")", "\"}",
         "a string longer than 1 MiB, which no run document has"},
    };
    for (const hugecase &c : cases) {
        std::string text = c.head;
        const char *fill = std::string(c.name) == "string" ? "abc" : "{},";
        while (text.size() + 3 + strlen(c.tail) <= limit)
            text += fill;
        text += c.tail;
        std::string path = file("huge.json", text);
        std::string limited = ADDRESSSANITIZER ? "" : "ulimit -v 262144 && ";
        runresult r = runreal("/bin/sh", {}, {"-c", limited + "exec \"$0\" merge \"$1\"", PAPIPROBES, path});
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "papiprobes: merge: " + path + ": " + c.why + "\n") << c.name;
    }
}

// The bound holds however many threads read: eight such documents among
// good ones, read as streams side by side, are each a failed host, the
// good ones are compared, and the merge's peak memory stays small. (Its
// resident peak: a limit of the address space or the data would count
// the malloc arenas of the threads, which keep their reservations.)
TEST_F(Merge, HugeDocumentsAmongOthersAreReadInBoundedMemory)
{
    std::string text = R"({"tool": "papiprobes", "host": "n09", "programs": [)";
    while (text.size() + 7 <= 64 * 1024 * 1024)
        text += "{},";
    text += "{}]}";
    std::string huge = file("huge.json", text);
    // Standard output as it came; the peak in KiB on standard error.
    std::vector<std::string> args = {
        "-c",
        "import resource, subprocess, sys\n"
        "rc = subprocess.run(sys.argv[1:]).returncode\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n"
        "sys.exit(rc)\n",
        PAPIPROBES, "merge", "-f", "json"};
    for (const std::string &p : files({node("n01"), node("n02"), node("n03")}))
        args.push_back(p);
    for (int i = 0; i < 8; i++)
        args.push_back(huge);
    runresult r = runreal("/usr/bin/python3", {}, args);
    EXPECT_EQ(r.status, 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["hosts"], json({"n01", "n02", "n03"}));
    ASSERT_EQ(j["failures"].size(), 8u) << j["failures"];
    for (const json &f : j["failures"])
        EXPECT_EQ(f["message"], "more than 500000 values, which no run document has") << f;
    if (!ADDRESSSANITIZER) {
        EXPECT_LT(std::stol(r.err), 400 * 1024) << "peak KiB";
    }
}

// With no document to compare, every bad file is named.
TEST_F(Merge, NamesEveryBadFile)
{
    std::vector<std::string> paths = {file("a.json", "{"), dir + "/b.json"};
    runresult r = merge({}, paths);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: merge: " + paths[0] +
                         ": not JSON: syntax error while parsing object key - unexpected end of input; "
                         "expected string literal (at byte 2)\n"
                         "papiprobes: merge: " + paths[1] + ": cannot read: No such file or directory\n");
}

// Nesting and size as a real document will never come near them.
TEST_F(Merge, TakesADeepMemberAndALargeDocument)
{
    std::vector<std::string> paths = files({node("n01"), node("n02")});
    // In the document's object, 127 arrays are 128 levels.
    paths.push_back(file("n03.json", nested("/extra", 127)));
    runresult r = merge({}, paths);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("hosts 3,"), std::string::npos) << r.out;

    // Exactly 64 MiB, blanks after the document, is taken; one byte more is not.
    const size_t limit = 64 * 1024 * 1024;
    std::string text = node("n04").dump();
    text.resize(limit, ' ');
    std::string big = file("n04.json", text);
    r = merge({}, {big});
    EXPECT_EQ(r.status, 0) << r.err;
    text += ' ';
    big = file("n04.json", text);
    r = merge({}, {big});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: merge: " + big + ": larger than 64 MiB, which no run document is\n");
}

// Only a regular file is read as a document: a device without end, or a
// FIFO no one writes (which blocked merge's open for ever), named on the
// command line, in a list or as a baseline, is a failed host at once.
TEST_F(Merge, WhatIsNotARegularFileIsAFailedHost)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    std::string fifo = dir + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string list = file("list", paths[2] + "\n" + fifo + "\n");
    // Bounded, so that a merge that blocks fails the test instead of hanging it.
    auto bounded = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"60", PAPIPROBES, "merge", "-f", "json"});
        return runreal("/usr/bin/timeout", {}, args);
    };
    struct fifocase {
        const char *name;
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {"device", {paths[0], paths[1], paths[2], "/dev/zero"}, "/dev/zero"},
        {"argument", {paths[0], paths[1], paths[2], fifo}, fifo},
        {"list", {paths[0], paths[1], "--files-from", list}, fifo},
    };
    for (const fifocase &c : cases) {
        runresult r = bounded(c.args);
        EXPECT_EQ(r.status, 4) << c.name << ": " << r.err;
        json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.name << ": " << r.out;
        EXPECT_EQ(j["hosts"], json({"n01", "n02", "n03"})) << c.name;
        EXPECT_EQ(j["failures"], json::parse(R"([{"host": null, "file": )" + json(c.file).dump() +
                                             R"(, "program": null, "message": "not a regular file"}])"))
            << c.name;
    }
    // A baseline that is a FIFO is left out, named; the good one is compared.
    std::string earlier = dir + "/earlier";
    mkdir(earlier.c_str(), 0755);
    for (const char *h : {"n01", "n02", "n03"})
        std::ofstream(earlier + "/" + h + ".json") << node(h).dump();
    runresult r = bounded({"--baseline", fifo, "--baseline", earlier, paths[0], paths[1], paths[2]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "papiprobes: merge: baseline " + fifo + ": not a regular file (left out)\n");
    EXPECT_EQ(json::parse(r.out, nullptr, false)["baseline"]["documents"], 3) << r.out;
}

// Baselines, and calibrate's documents, read alike: each bad one is named
// and left out; none left, or a list that cannot be read, is a usage
// error, and nothing is written.
TEST_F(Merge, DocumentsThatGiveNoneAreAUsageError)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    std::string bad = file("bad.json", "{}"), nolist = dir + "/nolist";
    struct nonecase {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<nonecase> cases = {
        {{"merge", "--baseline", bad, paths[0], paths[1], paths[2]},
         "papiprobes: merge: baseline " + bad +
             ": not a papiprobes run document (left out)\n"
             "papiprobes: merge: no baseline document could be read\n"},
        {{"merge", "--baseline-from", nolist, paths[0], paths[1], paths[2]},
         "papiprobes: merge: baseline cannot read the list " + nolist + ": No such file or directory\n"},
        {{"calibrate", bad},
         "papiprobes: calibrate: " + bad +
             ": not a papiprobes run document (left out)\n"
             "papiprobes: calibrate: no document could be read\n"},
        {{"calibrate", "--files-from", nolist, paths[0]},
         "papiprobes: calibrate: cannot read the list " + nolist + ": No such file or directory\n"},
    };
    for (const nonecase &c : cases) {
        runresult r = runstub(PAPIPROBES, {}, c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
}

// Many hosts: the JSON document takes about as long as the table, not the
// square of the hosts (these took 6.3 s against the table's 0.8 s so).
TEST_F(Merge, ManyHostsInTimeThatGrowsWithThem)
{
    const int hosts = 20000;
    std::vector<std::string> paths, names;
    for (int i = 0; i < hosts; i++) {
        // Given out of the names' order, which the document keeps, however
        // many threads read them.
        std::string name = "n" + std::to_string(100000 + (i * 7919) % hosts);
        names.push_back(name);
        json doc = rundoc(name, {program("spinprobe", {{"cycles", 1e9 + i % 7}, {"seconds", 0.5}, {"l3_tcm", 42}},
                                         {{"ghz", 2.0}})});
        paths.push_back(file(name + ".json", doc.dump()));
    }
    auto timed = [&](const std::string &format, runresult &r) {
        auto start = std::chrono::steady_clock::now();
        r = merge({"-f", format}, paths);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Timed on one CPU: merge makes each figure's text on a CPU of its own,
    // where a figure made in the square of its hosts would hide.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The least of two runs each, taken in turn: a busy machine slows one
    // run, not the growth of both.
    runresult t, j;
    double table = timed("table", t), json = timed("json", j);
    table = std::min(table, timed("table", t));
    json = std::min(json, timed("json", j));
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_LT(json, 1.5 * table + 1) << "table " << table << " s, json " << json << " s, on one CPU";
    // And the order kept when documents are read on every CPU.
    j = merge({"-f", "json"}, paths);
    EXPECT_EQ(j.status, 0) << j.err;
    nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["figures"]["spinprobe.cycles"]["hosts"].size(), (size_t)hosts);
    EXPECT_EQ(doc["hosts"], nlohmann::json(names));
    EXPECT_NE(j.out.find("\"hosts\": {\n        \"n100000\": 1000000000.0,\n        \"n107919\": 1000000001.0,\n"),
              std::string::npos)
        << j.out.substr(0, 2000);
}

// ---- a large cluster's outputs ------------------------------------------------

// A node's units at fault with one finding are one row, host:CPUS: 256
// units without a PMU gave 256 rows each (a 12 MB page for 500 nodes).
TEST_F(Merge, UnitsWithOneFindingAreOneRow)
{
    std::vector<json> docs;
    for (const char *host : {"n01", "n02", "n03"}) {
        json d = node(host);
        json units = json::array();
        for (int cpu = 0; cpu < 256; cpu++)
            units.push_back({{"cpu", cpu}, {"failure", {{"reason", "no_pmu"}, {"message", "no PMU"}}}});
        if (std::string(host) == "n02")
            for (int cpu : {7, 9})
                units[cpu] = {{"cpu", cpu}, {"failure", nullptr},
                              {"derived", {{"ghz", {{"median", cpu / 4.0}, {"outlier", true}}}}}};
        d["programs"][1]["units"] = units;
        docs.push_back(d);
    }
    runresult t = merge({}, files(docs));
    EXPECT_EQ(t.status, 4) << t.err;
    EXPECT_NE(t.out.find("Units at fault\n"
                         "  unit              program    figure  fault           median\n"
                         "  n01:0-255         spinprobe  -       failed: no_pmu  -\n"
                         "  n02:0-6,8,10-255  spinprobe  -       failed: no_pmu  -\n"
                         "  n02:7,9           spinprobe  ghz     outlier         1.75 to 2.25\n"),
              std::string::npos) << t.out;
    EXPECT_NE(t.out.find(", units at fault 768\n"), std::string::npos) << t.out;
    runresult j = merge({"-f", "json"}, files(docs));
    json units = json::parse(j.out)["units_at_fault"];
    ASSERT_EQ(units.size(), 4u) << units;
    EXPECT_EQ(units[0], json::parse(R"({"unit": "n01:0-255", "host": "n01", "cpu": 0, "cpus": "0-255",
        "program": "spinprobe", "figure": null, "fault": "failed", "reason": "no_pmu", "median": null,
        "low": null, "high": null})"));
    EXPECT_EQ(units[2]["unit"], "n02:7,9");
    EXPECT_EQ(units[2]["low"], 1.75);
    EXPECT_EQ(units[2]["high"], 2.25);
    runresult h = merge({"-f", "html"}, files(docs));
    EXPECT_NE(h.out.find("n02:7,9"), std::string::npos);
    EXPECT_NE(h.out.find("1.75 to 2.25"), std::string::npos);
    EXPECT_NE(h.out.find("768 units at fault"), std::string::npos);
}

// Outliers, failures and units at fault are listed up to a cap in the
// table and on the page, then counted; JSON and CSV keep every one.
TEST_F(Merge, LongListsAreCappedInTheTableAndThePage)
{
    std::vector<json> docs;
    const int hosts = 1100;
    for (int i = 0; i < hosts; i++) {
        std::string name = "n" + std::to_string(10000 + i);
        json d = rundoc(name, {program("spinprobe", {{"cycles", 1e9}, {"seconds", 0.5}, {"l3_tcm", 42}}),
                               failed("colsweep", "error " + std::to_string(i) + "\n")});
        d["programs"][0]["units"] = {{{"cpu", 3}, {"failure", {{"reason", "no_pmu"}, {"message", "m"}}}}};
        docs.push_back(d);
    }
    std::vector<std::string> paths = files(docs);
    runresult t = merge({}, paths);
    EXPECT_EQ(t.status, 4) << t.err;
    EXPECT_NE(t.out.find("  and 100 more failures, every one in -f json and -f csv\n"), std::string::npos);
    EXPECT_NE(t.out.find("  and 100 more rows of units, every one in -f json and -f csv\n"), std::string::npos);
    EXPECT_EQ(t.out.find("error 1000"), std::string::npos);
    EXPECT_NE(t.out.find("failures 1100, units at fault 1100\n"), std::string::npos);
    runresult h = merge({"-f", "html"}, paths);
    EXPECT_NE(h.out.find("And 100 more failures, every one in -f json and -f csv"), std::string::npos);
    EXPECT_NE(h.out.find("And 100 more rows of units"), std::string::npos);
    runresult j = merge({"-f", "json"}, paths);
    json merged = json::parse(j.out);
    EXPECT_EQ(merged["failures"].size(), (size_t)hosts);
    EXPECT_EQ(merged["units_at_fault"].size(), (size_t)hosts);
    runresult v = merge({"-f", "csv"}, paths);
    // A header, then each host's three figures, its failure and its unit.
    EXPECT_EQ((size_t)std::count(v.out.begin(), v.out.end(), '\n'), 1 + 5 * (size_t)hosts);
}

// The page's density is decided over the whole page: 30 groups of 80
// hosts are each under the one plot's limit, yet 2,400 hosts a plot; past
// the plots a page draws, the groups left are counted; the table shows
// its first groups and counts the rest.
TEST_F(Merge, ManyGroupsKeepThePageAndTableSmall)
{
    auto cluster = [&](int groups, int each) {
        std::vector<json> docs;
        for (int g = 0; g < groups; g++)
            for (int i = 0; i < each; i++) {
                json d = rundoc("g" + std::to_string(g) + "n" + std::to_string(i),
                                {program("spinprobe", {{"cycles", 1e9 + i}, {"seconds", 0.5}, {"l3_tcm", 42}})});
                d["cpu_model"] = "CPU " + std::to_string(g);
                docs.push_back(d);
            }
        std::filesystem::remove_all(dir);
        mkdir(dir.c_str(), 0700);
        return files(docs);
    };
    runresult h = merge({"-f", "html"}, cluster(30, 80));
    EXPECT_EQ(h.status, 0) << h.err;
    size_t circles = 0;
    for (size_t at = 0; (at = h.out.find("<circle", at)) != std::string::npos; at++)
        circles++;
    EXPECT_LT(circles, 100u) << "a circle per host: " << h.out.size() << " bytes";
    EXPECT_NE(h.out.find("<rect"), std::string::npos);

    std::vector<std::string> paths = cluster(150, 3);
    h = merge({"-f", "html"}, paths);
    EXPECT_NE(h.out.find("And 124 more groups, not drawn"), std::string::npos) << h.out.size();
    runresult t = merge({}, paths);
    EXPECT_NE(t.out.find("And 50 more groups, with 0 outliers, every one in -f json and -f csv\n"), std::string::npos);
    EXPECT_EQ(t.out.find("Group CPU 120 "), std::string::npos);
}

// ---- many documents: folders and lists ------------------------------------

// A folder stands for the .json files directly in it, in name order; what
// else it holds is passed over, or a failed host where it pretends to be
// a document: a link is not followed out of the folder, and a FIFO does
// not stop merge.
TEST_F(Merge, AFolderStandsForItsDocuments)
{
    std::string folder = dir + "/docs";
    mkdir(folder.c_str(), 0755);
    auto put = [&](const std::string &name, const json &doc) { std::ofstream(folder + "/" + name) << doc.dump(); };
    put("n02.json", node("n02"));
    put("n01.json", node("n01"));
    put("n03.json", node("n03", 1.3));
    put("new\nline.json", node("n04"));
    put(".hidden.json", node("hidden"));
    put("notes.txt", node("notes"));
    put("n05.json.tmp", node("tmp"));
    mkdir((folder + "/sub.json").c_str(), 0755);
    std::ofstream(folder + "/sub.json/n09.json") << node("deeper").dump();
    std::string outside = file("secret.json", node("secret").dump());
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/link.json").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo.json").c_str(), 0644), 0);

    runresult r = merge({"-f", "json"}, {folder});
    EXPECT_EQ(r.status, 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["hosts"], json({"n01", "n02", "n03", "n04"}));
    EXPECT_EQ(j["figures"]["colsweep.l1_dcm_per_element"]["outliers"], json({"n03"}));
    std::vector<std::pair<std::string, std::string>> failed;
    for (const json &f : j["failures"])
        failed.push_back({f["file"], f["message"]});
    EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{
                          {folder + "/fifo.json", "not a regular file"},
                          {folder + "/link.json", "a symbolic link, which merge does not follow in a folder"}}));

    // A trailing slash names the same files; a name's line break is shown
    // escaped, never raw in a row of the table.
    runresult t = merge({}, {folder + "/"});
    EXPECT_EQ(t.status, 4);
    EXPECT_NE(t.out.find("  -     -        " + folder + "/link.json: a symbolic link"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("new\nline"), std::string::npos) << t.out;

    // An empty folder names no document: a usage error.
    std::string empty = dir + "/empty";
    mkdir(empty.c_str(), 0755);
    r = merge({}, {empty});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: merge: no run documents: the folders and lists given name none\n");
}

struct listcase {
    const char *name;
    std::string list;  // with @F, @A, @B for the paths below
    std::vector<std::string> hosts;
    size_t failures;
};

static void PrintTo(const listcase &c, std::ostream *os) { *os << c.name; }

class FilesFrom : public Merge, public testing::WithParamInterface<listcase> {};

// text with each of the names' keys replaced by its value.
static std::string replaced(std::string text, const std::map<std::string, std::string> &names)
{
    for (const auto &[from, to] : names)
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    return text;
}

// --files-from takes one path a line, from a file or standard input; a
// folder among them stands for its documents.
TEST_P(FilesFrom, ReadsOnePathALine)
{
    const listcase &c = GetParam();
    std::string folder = dir + "/f";
    mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/x2.json") << node("x2").dump();
    std::ofstream(folder + "/x1.json") << node("x1").dump();
    std::map<std::string, std::string> names = {
        {"@F", folder}, {"@A", file("a.json", node("a").dump())}, {"@B", file("b.json", node("b").dump())}};
    std::string list = file("list", replaced(c.list, names));
    for (bool stdin : {false, true}) {
        runresult r = stdin ? runreal("/bin/sh", {}, {"-c", "exec \"$0\" merge -f json --files-from - <\"$1\"", PAPIPROBES, list})
                            : merge({"-f", "json", "--files-from", list}, {});
        EXPECT_EQ(r.status, c.failures ? 4 : 0) << c.name << r.err;
        json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
        EXPECT_EQ(j["hosts"], json(c.hosts)) << c.name;
        EXPECT_EQ(j["failures"].size(), c.failures) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Merge, FilesFrom,
    testing::Values(listcase{"paths", "@A\n@B\n", {"a", "b"}, 0},
                    listcase{"nofinalnewline", "@B\n@A", {"b", "a"}, 0},
                    listcase{"emptylines", "\n@A\n\n\n@B\n\n", {"a", "b"}, 0},
                    listcase{"folder", "@A\n@F\n@B\n", {"a", "x1", "x2", "b"}, 0},
                    // A name as it stands: blanks and a carriage return are part of it.
                    listcase{"blanks", "@A\n @B\n@B\r\n", {"a"}, 2}),
    [](const testing::TestParamInfo<listcase> &i) { return std::string(i.param.name); });

// A line no path can be (a NUL byte in it, or longer than any path, as
// find prints a deep one) is one failed host, shown as LIST:LINE; the
// other lines are still read and compared.
TEST_F(Merge, AListLineNoPathCanBeIsAFailedHost)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    std::string list = file("list", paths[0] + "\n" + paths[1] + std::string("\0x", 2) + "\n" + std::string(5000, 'x') +
                                        "\n" + paths[1] + "\n" + paths[2]);
    runresult r = merge({"-f", "json", "--files-from", list}, {});
    EXPECT_EQ(r.status, 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["hosts"], json({"n01", "n02", "n03"}));
    EXPECT_EQ(j["failures"], json::parse(R"([{"host": null, "file": )" + json(list + ":2").dump() +
                                         R"(, "program": null, "message": "line 2 has a NUL byte, which no path has"},
                                            {"host": null, "file": )" + json(list + ":3").dump() +
                                         R"(, "program": null, "message": "line 3 is longer than any path"}])"));

    // Only bad lines: nothing to compare, a usage error naming each.
    list = file("list", std::string(5000, 'x'));
    r = merge({"--files-from", list}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "papiprobes: merge: " + list + ":1: line 1 is longer than any path\n");

    r = merge({"--files-from", dir + "/nolist"}, {paths[0]});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "papiprobes: merge: cannot read the list " + dir + "/nolist: No such file or directory\n");
}

// Each folder is closed once listed: under systemd's limit of 1024 open
// files, 1,100 folders of one document each are all read (with every
// folder held open until its document was read, 1,027 failed).
TEST_F(Merge, MoreFoldersThanOpenFilesAreRead)
{
    std::string list;
    for (int i = 0; i < 1100; i++) {
        std::string folder = dir + "/f" + std::to_string(i);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/doc.json") << node("n" + std::to_string(i)).dump();
        list += folder + "\n";
    }
    std::string path = file("list", list);
    runresult r = runreal("/bin/sh", {}, {"-c", "ulimit -n 1024 && exec \"$0\" merge -f json --files-from \"$1\"",
                                          PAPIPROBES, path});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.err;
    EXPECT_EQ(j["hosts"].size(), 1100u);
    EXPECT_EQ(j["failures"], json::array()) << j["failures"][0];
}

// Every text merge writes is UTF-8 whatever bytes came in: a file named
// with a byte that is not UTF-8 is shown with it escaped, and a parse
// error keeps none of the document's bytes, not even after a "; expected "
// of its own (each aborted merge -f json before).
TEST_F(Merge, EveryOutputIsValidUtf8)
{
    std::vector<std::string> paths = files({node("n01"), node("n02"), node("n03")});
    paths.push_back(file("bad\xff.json", "{"));
    paths.push_back(file("n09.json", "{\"tool\": \"papiprobes\", \"host\": \"n09\", \"x\": \"a; expected \xff\xfe\"}"));
    runresult j = merge({"-f", "json"}, paths);
    EXPECT_EQ(j.status, 4) << j.err;
    json doc = json::parse(j.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << j.out;
    ASSERT_EQ(doc["failures"].size(), 2u);
    EXPECT_EQ(doc["failures"][0]["file"], dir + "/bad\\xff.json");
    EXPECT_EQ(doc["failures"][1]["message"],
              "not JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte (at byte 57)");
    for (const char *format : {"table", "csv", "html"}) {
        runresult r = merge({"-f", format}, paths);
        EXPECT_EQ(r.status, 4) << format << r.err;
        // nlohmann's strict dump throws on any byte that is not UTF-8.
        EXPECT_NO_THROW(json(r.out).dump()) << format;
        EXPECT_NE(r.out.find("bad\\xff.json"), std::string::npos) << format;
    }
}

// Units do not multiply a document's cost: a program's name is bounded as
// a figure's is, and a 1 MiB one with a thousand failed units (which took
// 3 GB, copied into each unit) is refused in a small address space.
TEST_F(Merge, ALongProgramNameIsRefusedWhateverItsUnits)
{
    json doc = node("n09");
    doc["programs"][0]["program"] = std::string(1024 * 1024 - 16, 'c');
    json units = json::array();
    for (int cpu = 0; cpu < 1000; cpu++)
        units.push_back({{"cpu", cpu}, {"failure", {{"reason", "no_pmu"}, {"message", "m"}}}});
    doc["programs"][0]["units"] = units;
    std::string path = file("n09.json", doc.dump());
    std::string limited = ADDRESSSANITIZER ? "" : "ulimit -v 262144 && ";
    runresult r = runreal("/bin/sh", {}, {"-c", limited + "exec \"$0\" merge \"$1\"", PAPIPROBES, path});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "papiprobes: merge: " + path + ": a program entry has a malformed program name\n");
    // A name of 256 bytes is still one.
    doc["programs"][0]["program"] = std::string(256, 'c');
    doc["programs"][0].erase("units");
    r = merge({"-f", "json"}, {file("n09.json", doc.dump())});
    EXPECT_EQ(r.status, 0) << r.err;
}

struct usagecase {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

static void PrintTo(const usagecase &c, std::ostream *os) { *os << c.name; }

class MergeUsage : public testing::TestWithParam<usagecase> {};

TEST_P(MergeUsage, IsRefusedWithAUsageLine)
{
    const usagecase &c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "merge");
    runresult r = runstub(PAPIPROBES, {}, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string("papiprobes: merge: ") + c.message + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: papiprobes"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeUsage,
    testing::Values(usagecase{"nofiles", {}, "no run documents given"},
                    usagecase{"onlyoptions", {"-f", "csv"}, "no run documents given"},
                    usagecase{"badformat", {"-f", "xml", "a.json"}, "unknown format 'xml' (table, csv, json or html)"},
                    usagecase{"promformat", {"-f", "prom", "a.json"},
                              "-f prom is for papiprobes run; merge writes table, csv, json or html"},
                    usagecase{"unknownoption", {"-x", "a.json"}, "unknown option -x"},
                    usagecase{"unknownlongoption", {"--colour", "a.json"}, "unknown option --colour"},
                    usagecase{"novalue", {"a.json", "-o"}, "option -o needs a value"},
                    usagecase{"emptyoutput", {"-o", "", "a.json"}, "-o needs a file name"}),
    [](const testing::TestParamInfo<usagecase> &i) { return std::string(i.param.name); });
