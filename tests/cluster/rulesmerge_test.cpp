// The Prometheus rules and papiprobes merge name the same outliers. Each
// cluster below is one set of hosts, written once as run documents
// (formatjson) for merge and once as metrics (formatprom) for promtool test
// rules, which must then find PapiprobesNodeOffGroup pending for exactly
// the hosts merge flags, and merge those the case expects.
#include "formats/formats.h"
#include "core/results.h"
#include "runprog.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// One host: its CPU model and, per program, its derived figures' medians.
struct host {
    std::string name, model;
    std::map<std::string, std::map<std::string, double>> figures;
};

struct clustercase {
    const char *name;
    std::vector<host> hosts;
    std::set<std::string> outliers;  // "program.key@host"
};

void PrintTo(const clustercase &c, std::ostream *os) { *os << c.name; }

// n hosts h1..hn of model, each with one figure of program, from values.
std::vector<host> hosts(const std::string &prefix, const std::string &model, const std::string &program,
                        const std::string &key, const std::vector<double> &values)
{
    std::vector<host> out;
    for (size_t i = 0; i < values.size(); i++)
        out.push_back({prefix + std::to_string(i + 1), model, {{program, {{key, values[i]}}}}});
    return out;
}

std::vector<host> operator+(std::vector<host> a, const std::vector<host> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

runresults results(const host &h)
{
    runresults r;
    r.version = "test";
    r.host = h.name;
    r.cpumodel = h.model;
    for (const auto &[program, figures] : h.figures) {
        programresult p;
        p.program = program;
        p.requested = p.completed = 3;
        for (const auto &[key, v] : figures) {
            derivedresult d;
            d.values = {v, v, v};
            d.median = v;
            p.derived.push_back({key, d});
        }
        r.programs.push_back(p);
    }
    return r;
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The input series of a host's exposition, as a scrape of job "c" labels
// them, each constant over the test.
std::string series(const std::string &instance, const std::string &exposition)
{
    std::string out;
    std::istringstream in(exposition);
    static const std::regex sample(R"(^([a-z_:0-9]+)(\{(.*)\})? (\S+)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line.empty() || line[0] == '#' || !std::regex_match(line, m, sample))
            continue;
        std::string labels = m[3].str();
        labels += (labels.empty() ? "" : ",") + std::string("instance=\"") + instance + "\",job=\"c\"";
        out += "      - series: '" + m[1].str() + "{" + labels + "}'\n        values: '" + m[4].str() + "x40'\n";
    }
    return out;
}

// A temporary folder, gone with the test.
struct tmpdir {
    std::string path;
    tmpdir()
    {
        char tmpl[] = "/tmp/rulesmerge.XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~tmpdir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// The hosts merge flags, by derived figure.
std::set<std::string> merged(const std::string &dir, const clustercase &c)
{
    std::vector<std::string> args = {"merge", "-f", "json"};
    for (const host &h : c.hosts) {
        std::string path = dir + "/" + h.name + ".json";
        std::ofstream(path) << formatjson(results(h));
        args.push_back(path);
    }
    runresult m = runreal(PAPIPROBES, {}, args);
    EXPECT_TRUE(m.status == 0 || m.status == 4) << m.out << m.err;
    json j = json::parse(m.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << m.out;
    std::set<std::string> out;
    if (j.is_discarded())
        return out;
    for (const json &g : j["groups"])
        for (auto &fig : g["figures"].items())
            for (const json &h : fig.value()["outliers"])
                out.insert(fig.key() + "@" + h.get<std::string>());
    return out;
}

// promtool test rules of the hosts' metrics against rules, expecting
// PapiprobesNodeOffGroup pending for exactly outliers.
runresult promtool(const std::string &dir, const clustercase &c, const std::set<std::string> &outliers,
             const std::string &rules)
{
    std::string t = "rule_files:\n  - " + rules + "\n  - " + std::string(SOURCE_DIR) +
                    "/cluster/prometheus/papiprobes-alerts.yml\nevaluation_interval: 1m\ntests:\n"
                    "  - interval: 1m\n    input_series:\n";
    std::map<std::string, std::string> model;
    for (const host &h : c.hosts) {
        t += series(h.name, formatprom(results(h), 1797000000));
        model[h.name] = h.model;
    }
    t += "    promql_expr_test:\n      - expr: ALERTS{alertname=\"PapiprobesNodeOffGroup\"}\n"
         "        eval_time: 10m\n        exp_samples:" +
         std::string(outliers.empty() ? " []\n" : "\n");
    for (const std::string &o : outliers) {
        size_t dot = o.find('.'), at = o.find('@');
        std::string program = o.substr(0, dot), key = o.substr(dot + 1, at - dot - 1), name = o.substr(at + 1);
        t += "          - labels: 'ALERTS{alertname=\"PapiprobesNodeOffGroup\",alertstate=\"pending\","
             "severity=\"warning\",instance=\"" + name + "\",job=\"c\",cpu_model=\"" + model[name] +
             "\",program=\"" + program + "\",figure=\"" + key + "\"}'\n            value: 1\n";
    }
    std::ofstream(dir + "/test.yml") << t;
    return runreal(PROMTOOL, {}, {"test", "rules", dir + "/test.yml"});
}

class RulesAgreeWithMerge : public testing::TestWithParam<clustercase> {};

} // namespace

TEST_P(RulesAgreeWithMerge, SameOutliers)
{
    const clustercase &c = GetParam();
    tmpdir dir;
    ASSERT_FALSE(dir.path.empty());
    std::set<std::string> flagged = merged(dir.path, c);
    EXPECT_EQ(flagged, c.outliers) << c.name;
    runresult p = promtool(dir.path, c, flagged, std::string(SOURCE_DIR) + "/cluster/prometheus/papiprobes-rules.yml");
    EXPECT_EQ(p.status, 0) << c.name << ": promtool test rules:\n" << p.out << p.err << readfile(dir.path + "/test.yml");
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, RulesAgreeWithMerge,
    testing::Values(
        // Five healthy nodes with 4, 4, 4, 5 and 6 misses in a million
        // iterations: all within the counting noise (3 sqrt(4) + 1 = 7).
        clustercase{"smallcounts",
                    hosts("n", "Model A", "spinprobe-small", "l3_tcm_per_iteration", {4e-6, 4e-6, 4e-6, 5e-6, 6e-6}),
                    {}},
        clustercase{"pastthenoise",
                    hosts("n", "Model A", "spinprobe-small", "l3_tcm_per_iteration",
                          {4e-6, 4e-6, 3e-6, 5e-6, 4e-6, 4e-6, 1.2e-5}),
                    {"spinprobe-small.l3_tcm_per_iteration@n7"}},
        // colsweep's counts over 20 x 1024 x 1024 elements: 100 misses
        // have a noise of 31, where 5 % is 5.
        clustercase{"smallcountsofelements",
                    hosts("n", "Model A", "colsweep", "l3_dcm_per_element",
                          {100 / 20971520.0, 100 / 20971520.0, 100 / 20971520.0, 110 / 20971520.0, 130 / 20971520.0}),
                    {}},
        clustercase{"oneoutlier",
                    hosts("n", "Model A", "spinprobe-small", "cycles_per_iteration", {1.0, 1.0, 1.01, 0.99, 1.5}) +
                        hosts("c", "Model A", "colsweep", "l1_dcm_per_element", {1.0, 1.0, 1.02, 1.3}),
                    {"spinprobe-small.cycles_per_iteration@n5", "colsweep.l1_dcm_per_element@c4"}},
        clustercase{"allalike",
                    hosts("n", "Model A", "spinprobe", "ghz", {2.0, 2.0, 2.0, 2.0}) +
                        hosts("m", "Model A", "colsweep", "ns_per_element", {11.5, 11.5, 11.5}),
                    {}},
        // Not a count: a 5 % floor however small the figure.
        clustercase{"clock",
                    hosts("n", "Model A", "spinprobe-small", "ghz", {2.0, 2.0, 2.0, 2.11}),
                    {"spinprobe-small.ghz@n4"}},
        // Each model its own group: B's two hosts are judged by no one, and
        // A's odd host is odd only among A's.
        clustercase{"twomodels",
                    hosts("a", "Model A", "spinprobe-small", "cycles_per_iteration", {1.0, 1.0, 1.0, 1.3}) +
                        hosts("b", "Model B", "spinprobe-small", "cycles_per_iteration", {1.3, 2.0}),
                    {"spinprobe-small.cycles_per_iteration@a4"}}),
    [](const testing::TestParamInfo<clustercase> &i) { return std::string(i.param.name); });

// The test above can fail: rules whose bound has no counting noise flag
// two of the five nodes with 4, 4, 4, 5 and 6 misses that merge leaves.
TEST(RulesAgreeWithMergeCheck, RulesWithoutTheNoiseDisagree)
{
    tmpdir dir;
    ASSERT_FALSE(dir.path.empty());
    clustercase c{"smallcounts",
                  hosts("n", "Model A", "spinprobe-small", "l3_tcm_per_iteration", {4e-6, 4e-6, 4e-6, 5e-6, 6e-6}),
                  {}};
    std::string rules = readfile(std::string(SOURCE_DIR) + "/cluster/prometheus/papiprobes-rules.yml");
    std::string without = std::regex_replace(rules, std::regex(R"(\n *or label_replace\([^\n]*"term", "noise"[^\n]*)"), "");
    ASSERT_NE(without, rules);
    std::ofstream(dir.path + "/rules.yml") << without;
    EXPECT_EQ(merged(dir.path, c), std::set<std::string>{});
    runresult p = promtool(dir.path, c, {}, dir.path + "/rules.yml");
    EXPECT_NE(p.status, 0) << p.out;
    // n4 (5) and n5 (6) are past 5 % of 4.
    std::string said = p.out + p.err;
    EXPECT_NE(said.find("instance=\"n4\""), std::string::npos) << said;
    EXPECT_NE(said.find("instance=\"n5\""), std::string::npos) << said;
}
