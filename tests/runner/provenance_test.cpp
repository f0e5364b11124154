// Outliers that say why: run records the firmware's version and the CPU's
// highest frequency, and merge names each field of provenance in which a
// host it finds at fault differs from the most common value of its group.
#include "runprog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Provenance : public testing::Test {
protected:
    std::string dir;
    json sample;

    void SetUp() override
    {
        char t[] = "/tmp/provenancetest.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        runresult r = runstub(PAPIPROBES, {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=1000000,10"},
                              {"run", "-f", "json", "-n", "1", "spinprobe-small"});
        ASSERT_EQ(r.status, 0) << r.err;
        sample = json::parse(r.out);
        sample["cpu_model"] = "Test CPU";
        sample["microcode"] = "0x2b000571";
        sample["kernel"] = "6.1.0-18-amd64";
        sample["papi_version"] = "7.0.0.0";
        sample["governor"] = "performance";
        sample["bios_version"] = "2.13.3";
        sample["max_mhz"] = 3500;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Six hosts a little apart in GHz, each edited by change.
    std::vector<std::string> cluster(const std::string &folder, const std::vector<double> &ghz,
                                     const std::function<void(int host, json &)> &change)
    {
        std::filesystem::create_directories(dir + "/" + folder);
        std::vector<std::string> paths;
        for (size_t i = 0; i < ghz.size(); i++) {
            json d = sample;
            d["host"] = "n" + std::to_string(i + 1);
            d["programs"][0]["derived"]["ghz"]["median"] = ghz[i];
            change((int)i + 1, d);
            paths.push_back(dir + "/" + folder + "/n" + std::to_string(i + 1) + ".json");
            std::ofstream(paths.back()) << d.dump();
        }
        return paths;
    }
    runresult merge(const std::vector<std::string> &options, const std::vector<std::string> &paths)
    {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), paths.begin(), paths.end());
        return runstub(PAPIPROBES, {}, args);
    }
};

static const std::vector<double> SPREAD = {2.0, 2.06, 1.95, 2.02, 1.98, 1.4};

struct differcase {
    const char *name;
    std::function<void(int host, json &)> change;
    // The text of each host named, in the table's row and the page; empty: none.
    std::map<std::string, std::string> named;
};

// n6 is the outlier of every case, 30 % slow; n2 is outside the model
// where a case says so.
TEST_F(Provenance, MergeNamesWhatDiffersInEveryFormat)
{
    auto outside = [](json &d) { d["programs"][0]["derived"]["cycles_per_iteration"]["verdict"] = "outside"; };
    const std::vector<differcase> cases = {
        {"older microcode and powersave",
         [](int h, json &d) {
             if (h == 6) {
                 d["microcode"] = "0x2b000461";
                 d["governor"] = "powersave";
             }
         },
         {{"n6", "microcode 0x2b000461 (5 of 6 in its group: 0x2b000571); governor powersave (5 of 6 in its "
                 "group: performance)"}}},
        {"every field", [](int h, json &d) {
             if (h == 6) {
                 d["kernel"] = "6.1.0-17-amd64";
                 d["papi_version"] = "6.0.0.1";
                 d["bios_version"] = "2.10.2";
                 d["max_mhz"] = 3100;
             }
         },
         {{"n6", "kernel 6.1.0-17-amd64 (5 of 6 in its group: 6.1.0-18-amd64); PAPI 6.0.0.1 (5 of 6 in its group: "
                 "7.0.0.0); BIOS 2.10.2 (5 of 6 in its group: 2.13.3); max frequency 3100 MHz (5 of 6 in its "
                 "group: 3500 MHz)"}}},
        {"all agree", [](int, json &) {}, {}},
        // n3 is sound: what differs on it is no reason for anything.
        {"a sound host that differs", [](int h, json &d) { if (h == 3) d["microcode"] = "0x1"; }, {}},
        {"outside the model on another kernel",
         [&](int h, json &d) {
             if (h == 2) {
                 outside(d);
                 d["kernel"] = "6.5.0-1-amd64";
             }
         },
         {{"n2", "kernel 6.5.0-1-amd64 (5 of 6 in its group: 6.1.0-18-amd64)"}}},
        // As many hosts of each firmware: neither is the group's; a field
        // the host does not give, or gives as no document should, is none.
        {"a tie, a field not given, a value malformed",
         [](int h, json &d) {
             d["bios_version"] = h % 2 ? "A" : "B";
             if (h == 6) {
                 d["max_mhz"] = nullptr;
                 d["microcode"] = "0x2b\n000461";
                 d["governor"] = std::string(100, 'p');
             }
         },
         {}},
        {"fewer in its group give the field", [](int h, json &d) {
             if (h == 1 || h == 2)
                 d.erase("governor");
             if (h == 6)
                 d["governor"] = "powersave";
         },
         {{"n6", "governor powersave (3 of 4 in its group: performance)"}}},
    };
    for (const differcase &c : cases) {
        std::vector<std::string> paths = cluster(c.name, SPREAD, c.change);
        runresult table = merge({}, paths), csv = merge({"-f", "csv"}, paths), page = merge({"-f", "html"}, paths);
        runresult js = merge({"-f", "json"}, paths);
        EXPECT_EQ(table.status, 4) << c.name << table.err;
        json j = json::parse(js.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.name;
        EXPECT_NE(table.out.find("\n  n6    spinprobe-small.ghz  1.4 "), std::string::npos) << c.name << table.out;
        if (c.named.empty()) {
            EXPECT_EQ(table.out.find("differs"), std::string::npos) << c.name << table.out;
            EXPECT_FALSE(j.contains("differs")) << c.name << j["differs"];
            EXPECT_EQ(csv.out.find("provenance."), std::string::npos) << c.name << csv.out;
            EXPECT_EQ(page.out.find("differs"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_EQ(j["differs"].size(), c.named.size()) << c.name << j["differs"];
        for (const auto &[host, text] : c.named) {
            // The table's row of the host: its figure's row in the
            // outliers or outside the model, the fields at its end.
            size_t row = table.out.find("\n  " + host + " ");
            ASSERT_NE(row, std::string::npos) << c.name << table.out;
            std::string line = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), text.size())), text) << c.name << table.out;
            EXPECT_NE(page.out.find("<div class=\"note differs\">differs from its group: " + text + "</div>"),
                      std::string::npos) << c.name;
            ASSERT_TRUE(j["differs"].contains(host)) << c.name << j["differs"];
        }
    }
    // JSON and CSV give each field apart: the value, the group's, and how
    // many of the group that give it have the group's.
    std::vector<std::string> paths = cluster("json", SPREAD, cases[0].change);
    json d = json::parse(merge({"-f", "json"}, paths).out)["differs"];
    EXPECT_EQ(d, json::parse(R"({"n6": {
        "microcode": {"value": "0x2b000461", "group_value": "0x2b000571", "group_hosts": 5, "hosts": 6},
        "governor": {"value": "powersave", "group_value": "performance", "group_hosts": 5, "hosts": 6}}})"));
    std::string csv = merge({"-f", "csv"}, paths).out;
    EXPECT_NE(csv.find("\r\nprovenance.microcode,n6,0x2b000461,0x2b000571,5 of 6,differs,,,,Test CPU (measured)\r\n"),
              std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\nprovenance.governor,n6,powersave,performance,5 of 6,differs,,,,Test CPU (measured)\r\n"),
              std::string::npos) << csv;
}

// A host changed against its own past is named with what differs, so a
// PAPI updated on one node reads as such.
TEST_F(Provenance, AChangedHostSaysWhy)
{
    std::vector<double> then = {2.0, 2.06, 1.95, 2.02, 1.98, 2.08}, now = then;
    now[5] = 1.92;
    cluster("earlier", then, [](int, json &d) { d["time"] = "2026-11-18T09:00:00Z"; });
    std::vector<std::string> paths = cluster("today", now, [](int h, json &d) {
        if (h == 6)
            d["papi_version"] = "7.1.0.0";
    });
    runresult r = merge({"--baseline", dir + "/earlier"}, paths);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.out.find("Outliers: none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("group change  differs from its group\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("+0.0 %        PAPI 7.1.0.0 (5 of 6 in its group: 7.0.0.0)\n"), std::string::npos) << r.out;
}

// run records the firmware's version (blanks at its ends dropped) and the
// highest frequency cpufreq gives the CPU it ran on, each null where the
// machine gives none: seen in a mount namespace of the test's own, where
// /sys/class and the CPU's folder hold only those files.
TEST_F(Provenance, RunRecordsBiosAndMaxFrequency)
{
    if (system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace for this test here";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set))
        cpu++;
    std::string c = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none /sys/class && mkdir -p "
                      "/sys/class/dmi/id && echo \" U30 v2.42 \" >/sys/class/dmi/id/bios_version && mount -t tmpfs "
                      "none " + c + " && mkdir " + c + "/cpufreq && echo 3600000 >" + c +
                      "/cpufreq/cpuinfo_max_freq && exec env LD_PRELOAD=" PAPISTUB_LIB
                      " PAPISTUB_CLOCK=0,500 PAPISTUB_COUNTS=1000000,10 " PAPIPROBES " run -n 1 -f json -c " +
                      std::to_string(cpu) + " spinprobe-small' >" + dir + "/out";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    json d = json::parse(slurp(dir + "/out"), nullptr, false);
    ASSERT_FALSE(d.is_discarded()) << slurp(dir + "/out");
    EXPECT_EQ(d["bios_version"], "U30 v2.42");
    EXPECT_EQ(d["max_mhz"], 3600);
    // Merge reads them back as the fields it compares.
    std::vector<std::string> paths = cluster("run", SPREAD, [&](int h, json &doc) {
        doc["bios_version"] = h == 6 ? d["bios_version"] : json("U30 v2.60");
        doc["max_mhz"] = h == 6 ? d["max_mhz"] : json(3500);
    });
    std::string table = merge({}, paths).out;
    EXPECT_NE(table.find("BIOS U30 v2.42 (5 of 6 in its group: U30 v2.60); max frequency 3600 MHz (5 of 6 in its "
                         "group: 3500 MHz)"), std::string::npos) << table;
}
