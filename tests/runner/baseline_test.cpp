// papiprobes merge --baseline: each host against its own past, on
// documents made with the stand-in and edited copies of them in a folder
// of today's and one of earlier runs.
#include "runprog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

using json = nlohmann::json;

class Baseline : public testing::Test {
protected:
    std::string dir;
    json sample;

    void SetUp() override
    {
        char t[] = "/tmp/baselinetest.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        mkdir((dir + "/today").c_str(), 0755);
        mkdir((dir + "/earlier").c_str(), 0755);
        runresult r = runstub(PAPIPROBES, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=1000000,10"},
                              {"run", "-f", "json", "-n", "1", "spinprobe-small"});
        ASSERT_EQ(r.status, 0) << r.err;
        sample = json::parse(r.out);
        // Hosts are grouped by their CPU model: one set here, not this
        // machine's.
        sample["cpu_model"] = "AMD EPYC 7742 64-Core Processor";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // An edited copy of the sample in folder: host, its clock in GHz, the
    // time its runs ended.
    std::string node(const std::string &folder, const std::string &host, double ghz, const std::string &time)
    {
        json d = sample;
        d["host"] = host;
        d["time"] = time;
        d["programs"][0]["derived"]["ghz"]["median"] = ghz;
        std::string path = dir + "/" + folder + "/" + host + ".json";
        std::ofstream(path) << d.dump();
        return path;
    }

    // Six hosts a little apart, the same then as now unless changed.
    void cluster(const std::vector<double> &now, const std::vector<double> &then)
    {
        for (size_t i = 0; i < now.size(); i++)
            node("today", "n" + std::to_string(i + 1), now[i], "2026-12-18T20:0" + std::to_string(i) + ":00Z");
        for (size_t i = 0; i < then.size(); i++)
            node("earlier", "n" + std::to_string(i + 1), then[i], "2026-11-18T09:00:00Z");
    }

    runresult merge(const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), options.begin(), options.end());
        for (int i = 1; i <= 7; i++)
            if (std::filesystem::exists(dir + "/today/n" + std::to_string(i) + ".json"))
                args.push_back(dir + "/today/n" + std::to_string(i) + ".json");
        return runstub(PAPIPROBES, {}, args);
    }
};

static const std::vector<double> SPREAD = {2.0, 2.06, 1.95, 2.02, 1.98, 2.08};

// n6 falls from 2.08 to 1.92: still inside today's normal band, but off
// its own past while the others kept theirs; n7 has no past.
TEST_F(Baseline, AHostOffItsOwnPastHasChanged)
{
    std::vector<double> now = SPREAD;
    now[5] = 1.92;
    now.push_back(2.0);
    cluster(now, SPREAD);
    runresult r = merge({"--baseline", dir + "/earlier"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("Outliers: none"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Changed\n +host +figure +earlier +now +change +group change\n"
                                                    " +n6 +spinprobe-small\\.ghz +2\\.08 +1\\.92 +-7\\.7 % +\\+0\\.0 %\n")))
        << r.out;
    EXPECT_NE(r.out.find("Moved: none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("New, no earlier document: n7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("changed 1, moved 0, new 1\n"), std::string::npos) << r.out;

    r = merge({"-f", "json", "--baseline", dir + "/earlier"});
    json b = json::parse(r.out)["baseline"];
    EXPECT_EQ(b["documents"], 6);
    EXPECT_EQ(b["new"], json({"n7"}));
    for (const json &f : b["figures"]) {
        EXPECT_EQ(f["changed"], f["figure"] == "spinprobe-small.ghz" ? json({"n6"}) : json::array()) << f.dump();
        EXPECT_EQ(f["moved"], false);
        EXPECT_EQ(f["since"], "2026-11-18");
    }
    r = merge({"-f", "csv", "--baseline", dir + "/earlier"});
    EXPECT_NE(r.out.find("spinprobe-small.ghz.baseline,n6,2.08,,-7.69231,changed,,,,AMD EPYC 7742 64-Core Processor (measured)\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("spinprobe-small.ghz.baseline,n1,2,,0,no,,,,AMD EPYC 7742 64-Core Processor (measured)\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("baseline,n7,,,,new,,,,\r\n"), std::string::npos) << r.out;
}

// Every host 12 % slower alike: no host is off the others, and the cluster
// median moves with them; only the past shows it.
TEST_F(Baseline, AGroupThatMovedTogether)
{
    std::vector<double> now;
    for (double v : SPREAD)
        now.push_back(v * 0.88);
    cluster(now, SPREAD);
    runresult r = merge({"--baseline", dir + "/earlier"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("Outliers: none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Changed: none\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Moved\n +spinprobe-small\\.ghz +-12\\.0 % since 2026-11-18 +\\(.* "
                                                    "\\(measured\\), 6 hosts\\)\n")))
        << r.out;
    // The other figures stayed where they were.
    EXPECT_EQ(r.out.find("cycles_per_iteration -"), std::string::npos) << r.out;
    // In CSV, each host's row of the figure that moved says so.
    r = merge({"-f", "csv", "--baseline", dir + "/earlier"});
    EXPECT_EQ(r.status, 4) << r.err;
    for (int i = 1; i <= 6; i++) {
        std::string host = "n" + std::to_string(i);
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\nspinprobe-small\\.ghz\\.baseline," + host + ",[^,]*,,-12,moved,")))
            << host << "\n" << r.out;
        EXPECT_TRUE(std::regex_search(
            r.out, std::regex("\nspinprobe-small\\.cycles_per_iteration\\.baseline," + host + ",[^,]*,,0,no,")))
            << host << "\n" << r.out;
    }

    // Unchanged: nothing to say, exit 0; the same through a list of files.
    cluster(SPREAD, SPREAD);
    std::ofstream list(dir + "/list");
    for (int i = 1; i <= 6; i++)
        list << dir << "/earlier/n" << i << ".json\n";
    list.close();
    r = merge({"--baseline-from", dir + "/list"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Changed: none\nMoved: none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Against the baseline (6 earlier documents)"), std::string::npos) << r.out;
}

// Several earlier documents of one host give it their median; the page
// draws each host's earlier median joined to today's, and the span of
// today's times.
TEST_F(Baseline, EarlierMediansAndThePage)
{
    std::vector<double> now = SPREAD;
    now[5] = 1.92;
    cluster(now, SPREAD);
    // n6 once more, higher: its earlier median is that of 2.08 and 2.2.
    json d = sample;
    d["host"] = "n6";
    d["time"] = "2026-10-01T00:00:00Z";
    d["programs"][0]["derived"]["ghz"]["median"] = 2.2;
    std::ofstream(dir + "/older-n6.json") << d.dump();
    runresult r = merge({"-f", "json", "--baseline", dir + "/earlier", "--baseline", dir + "/older-n6.json"});
    json b = json::parse(r.out);
    for (const json &f : b["baseline"]["figures"])
        if (f["figure"] == "spinprobe-small.ghz") {
            EXPECT_DOUBLE_EQ(f["hosts"]["n6"]["earlier"].get<double>(), 2.14);
            EXPECT_EQ(f["since"], "2026-10-01");
        }
    EXPECT_EQ(b["time_span"], json({{"first", "2026-12-18T20:00:00Z"}, {"last", "2026-12-18T20:05:00Z"}}));

    r = merge({"-f", "html", "--baseline", dir + "/earlier"});
    EXPECT_NE(r.out.find("<h2>Against the baseline</h2>"), std::string::npos);
    EXPECT_NE(r.out.find("<td>2026-12-18T20:00:00Z to 2026-12-18T20:05:00Z</td>"), std::string::npos);
    // One hollow marker and one joining line per host and judged figure.
    size_t hollow = 0, lines = 0;
    for (size_t at = 0; (at = r.out.find("<circle class=\"p\"", at)) != std::string::npos; at++)
        hollow++;
    for (size_t at = 0; (at = r.out.find("<path class=\"e\"", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(hollow, 6u * 3);
    EXPECT_EQ(lines, 6u * 3);
    EXPECT_NE(r.out.find("n6\u2069: 1.92 (-3.5 %), changed, earlier 2.08"), std::string::npos);
    // Named as an outlier is, though it is none.
    EXPECT_NE(r.out.find(">n6</text>"), std::string::npos);
    std::ofstream(dir + "/page.html") << r.out;
    EXPECT_EQ(system(("tidy -errors -q '" + dir + "/page.html'").c_str()), 0) << "tidy finds an error";
}

TEST_F(Baseline, BaselinesThatCannotBeRead)
{
    cluster(SPREAD, SPREAD);
    std::ofstream(dir + "/earlier/bad.json") << "{\"tool\": ";
    runresult r = merge({"--baseline", dir + "/earlier"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bad.json"), std::string::npos) << "named, and left out: " << r.err;
    // Today's bad document is a failed host, not a new one.
    r = runstub(PAPIPROBES, {}, {"merge", "-f", "json", "--baseline", dir + "/earlier", dir + "/today", dir + "/earlier/bad.json"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(json::parse(r.out)["baseline"]["new"], json::array()) << r.out.substr(0, 400);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--baseline", dir + "/nosuch"}, {"--baseline-from", dir + "/nosuch"}, {"--baseline", ""},
             {"--baseline", dir + "/earlier/bad.json"}}) {
        r = merge(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err.rfind("papiprobes: ", 0), 0u) << r.err;
    }
}

// Past a few thousand hosts the page draws density strips; a host changed
// against its past is still marked and named.
TEST_F(Baseline, AChangedHostStaysNamedOnALargePage)
{
    std::vector<std::string> args = {"merge", "-f", "html", "--baseline", dir + "/earlier"};
    for (int i = 0; i < 2100; i++) {
        std::string host = "h" + std::to_string(i);
        double ghz = 2.0 + (i % 7) * 0.01;
        node("earlier", host, ghz, "2026-11-18T09:00:00Z");
        // h1238 from 2.06 to 1.94: 5.8 % down, yet inside today's band.
        args.push_back(node("today", host, host == "h1238" ? 1.94 : ghz, "2026-12-18T20:00:00Z"));
    }
    runresult r = runstub(PAPIPROBES, {}, args);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.out.find("<g class=\"h\">"), std::string::npos) << "a density strip";
    EXPECT_NE(r.out.find(">h1238</text>"), std::string::npos) << "the changed host named";
    args.erase(args.begin() + 1, args.begin() + 5);
    r = runstub(PAPIPROBES, {}, args);
    EXPECT_EQ(r.status, 0) << "no outlier today: " << r.out.substr(0, 300);
}

// Every host's 10 L3 misses became 13: +30 %, but within the count's
// noise (3 sqrt(10) + 1), so nothing moved; the clock's 12 % did.
TEST_F(Baseline, ACountsChangeWithinItsNoiseIsNone)
{
    cluster(SPREAD, SPREAD);
    for (int i = 1; i <= 6; i++) {
        std::string path = dir + "/today/n" + std::to_string(i) + ".json";
        std::ifstream in(path);
        json d = json::parse(in);
        d["programs"][0]["derived"]["l3_tcm_per_iteration"]["median"] = 1.3e-5;
        d["programs"][0]["derived"]["ghz"]["median"] = SPREAD[i - 1] * 0.88;
        std::ofstream(path) << d.dump();
    }
    runresult r = merge({"-f", "json", "--baseline", dir + "/earlier"});
    EXPECT_EQ(r.status, 4) << r.err;
    json doc = json::parse(r.out);
    const json &figures = doc["baseline"]["figures"];
    EXPECT_EQ(figures.size(), 3u) << "the judged figures of spinprobe-small: " << figures.dump();
    for (const json &f : figures) {
        EXPECT_EQ(f["moved"], f["figure"] == "spinprobe-small.ghz") << f.dump();
        EXPECT_EQ(f["changed"], json::array()) << f.dump();
    }
}

// A host is compared only with its own earlier documents of its CPU model
// and kind. Six hosts now on a new processor at 3 GHz against their past
// on an old one at 2 GHz: nothing moved, each is listed as changed CPU;
// one whose run is now simulated is listed as such; one with an earlier
// document of its own model too is compared with that one alone.
TEST_F(Baseline, OnlyWithinTheHostsCpuModelAndKind)
{
    for (int i = 1; i <= 6; i++) {
        std::string host = "n" + std::to_string(i);
        json then = sample, now = sample;
        then["host"] = now["host"] = host;
        then["time"] = "2026-11-18T09:00:00Z";
        now["time"] = "2026-12-18T20:00:00Z";
        then["cpu_model"] = "Old CPU 2.0GHz";
        now["cpu_model"] = "New CPU 3.0GHz";
        then["programs"][0]["derived"]["ghz"]["median"] = SPREAD[i - 1];
        now["programs"][0]["derived"]["ghz"]["median"] = SPREAD[i - 1] * 1.494;
        std::ofstream(dir + "/earlier/" + host + ".json") << then.dump();
        std::ofstream(dir + "/today/" + host + ".json") << now.dump();
    }
    runresult r = merge({"--baseline", dir + "/earlier"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Changed: none\nMoved: none\nCPU model changed, not compared: n1, n2, n3, n4, n5, n6\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("changed 0, moved 0, new 0, CPU model changed 6\n"), std::string::npos) << r.out;

    // n1 has a document of the new model too: it alone is n1's past. n2's
    // run is simulated now, of the old model as its past was.
    json n1 = sample;
    n1["host"] = "n1";
    n1["cpu_model"] = "New CPU 3.0GHz";
    n1["time"] = "2026-12-01T09:00:00Z";
    n1["programs"][0]["derived"]["ghz"]["median"] = 2.7;
    std::ofstream(dir + "/earlier/n1-new.json") << n1.dump();
    std::ifstream in(dir + "/earlier/n2.json");
    json n2 = json::parse(in);
    n2["time"] = "2026-12-18T20:00:00Z";
    n2["simulated"] = true;
    n2["caches"] = {{"L1", {32768, 8, 64}}, {"LL", {8388608, 16, 64}}};
    std::ofstream(dir + "/today/n2.json") << n2.dump();
    r = merge({"-f", "json", "--baseline", dir + "/earlier"});
    json b = json::parse(r.out)["baseline"];
    EXPECT_EQ(b["new"], json::array());
    EXPECT_EQ(b["cpu_model_changed"], json({"n3", "n4", "n5", "n6"})) << b.dump();
    EXPECT_EQ(b["kind_changed"], json({"n2"})) << b.dump();
    size_t ghz = 0;
    for (const json &f : b["figures"])
        if (f["figure"] == "spinprobe-small.ghz") {
            ghz++;
            EXPECT_EQ(f["hosts"].size(), 1u) << f.dump();
            EXPECT_DOUBLE_EQ(f["hosts"]["n1"]["earlier"].get<double>(), 2.7) << f.dump();
            EXPECT_EQ(f["since"], "2026-12-01");
        }
    EXPECT_EQ(ghz, 1u) << b.dump();
    r = merge({"-f", "csv", "--baseline", dir + "/earlier"});
    EXPECT_NE(r.out.find("baseline,n3,,,,cpu_model_changed,,,,\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("baseline,n2,,,,kind_changed,,,,\r\n"), std::string::npos) << r.out;
    r = merge({"-f", "html", "--baseline", dir + "/earlier"});
    EXPECT_NE(r.out.find("<p>CPU model changed, not compared: <bdi>n3</bdi>, <bdi>n4</bdi>"), std::string::npos);
    EXPECT_NE(r.out.find("<p>Kind of run changed, not compared: <bdi>n2</bdi></p>"), std::string::npos);
}
