// Site references: papiprobes calibrate on documents made with the
// stand-in and edited copies of them, and papiprobes run --references
// judging against the file it writes.
#include "runprog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;

// spinprobe-small at 2 GHz, one cycle per iteration: all expected.
static const std::vector<std::string> SPIN2GHZ = {"PAPISTUB_CLOCK=0,500", "PAPISTUB_COUNTS=1000000,10"};

class References : public testing::Test {
protected:
    std::string dir;
    json sample;  // one node's document, made by papiprobes with the stand-in

    void SetUp() override
    {
        char t[] = "/tmp/referencestest.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        runresult r = run({"-f", "json", "-n", "1", "spinprobe-small"});
        ASSERT_EQ(r.status, 0) << r.err;
        sample = json::parse(r.out);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    runresult papiprobes(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        env.push_back("PAPISTUB_RUNFILE=" + dir + "/runs");
        return runstub(PAPIPROBES, env, args);
    }

    // papiprobes run with args, at 2 GHz unless env says otherwise.
    runresult run(std::vector<std::string> args, std::vector<std::string> env = SPIN2GHZ)
    {
        args.insert(args.begin(), "run");
        return papiprobes(args, env);
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // An edited copy of the sample: another host, its clock scaled by f,
    // of another CPU model when one is given.
    std::string node(const std::string &host, double f = 1.0, const std::string &model = "")
    {
        json d = sample;
        d["host"] = host;
        if (!model.empty())
            d["cpu_model"] = model;
        json &ghz = d["programs"][0]["derived"]["ghz"];
        ghz["median"] = ghz["median"].get<double>() * f;
        return write(host + ".json", d.dump());
    }

    std::string model() const { return sample["cpu_model"].is_string() ? sample["cpu_model"].get<std::string>() : ""; }
};

static json readjson(const std::string &path)
{
    std::ifstream in(path);
    return json::parse(in);
}

TEST_F(References, CalibrateLeavesOutWhatIsNotHealthyAndNamesSmallGroups)
{
    std::vector<std::string> args = {"calibrate", "-o", dir + "/refs.json"};
    for (auto [host, f] : std::vector<std::pair<std::string, double>>{
             {"n1", 1.0}, {"n2", 1.01}, {"n3", 0.99}, {"n4", 1.0}, {"n5", 1.005}, {"slow", 0.8}})
        args.push_back(node(host, f));
    // A failed host, and one whose own run judged the clock outside the model.
    json failed = sample;
    failed["host"] = "broken";
    failed["programs"][0]["failure"] = {{"run", 1}, {"exit_status", 1}, {"signal", nullptr},
                                        {"message", "PAPI failed"}, {"hint", nullptr}};
    args.push_back(write("broken.json", failed.dump()));
    args.push_back(node("toofast", 4.0));  // 8 GHz: above the model's 7 at most
    // Three of another CPU model: too few for a reference.
    for (const char *host : {"a1", "a2", "a3"})
        args.push_back(node(host, 1.0, "Other CPU 9000"));

    runresult r = papiprobes(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *said : {"broken left out: spinprobe-small failed", "toofast left out: spinprobe-small.ghz outside the model",
                             "slow left out: an outlier", "Other CPU 9000 (measured): 3 healthy hosts, fewer than 5: no reference"})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;

    json refs = readjson(dir + "/refs.json");
    EXPECT_EQ(refs["tool"], "papiprobes");
    EXPECT_EQ(refs["references"], 1);
    ASSERT_EQ(refs["groups"].size(), 1u) << refs.dump(1);
    const json &g = refs["groups"][0];
    EXPECT_EQ(g["cpu_model"], model());
    EXPECT_EQ(g["kind"], "measured");
    // 2, 2.02, 1.98, 2, 2.01: median 2, MAD 0.01; the 5 % floor (0.1) is wider than 6 MAD.
    const json &clock = g["figures"]["spinprobe-small.ghz"];
    EXPECT_DOUBLE_EQ(clock["center"].get<double>(), 2.0);
    EXPECT_NEAR(clock["low"].get<double>(), 1.9, 1e-12);
    EXPECT_NEAR(clock["high"].get<double>(), 2.1, 1e-12);
    EXPECT_EQ(clock["hosts"], 5);
    EXPECT_TRUE(g["figures"].contains("spinprobe-small.cycles_per_iteration"));
    // 10 L3 misses in 10^6 iterations: the band is the count's noise,
    // 3 sqrt(10) + 1 misses either way, not 5 % of it.
    const json &l3 = g["figures"]["spinprobe-small.l3_tcm_per_iteration"];
    EXPECT_NEAR(l3["high"].get<double>() - l3["center"].get<double>(), (3 * std::sqrt(10.0) + 1) / 1e6, 1e-12);
    // That noise is wider than the median: a count's band stops at 0.
    EXPECT_EQ(l3["low"], 0.0);
    // Only derived figures the model judges; no raw counts.
    EXPECT_FALSE(g["figures"].contains("spinprobe-small.cycles"));

    // Too few healthy hosts anywhere: nothing is written over the old file.
    write("old.json", "old");
    r = papiprobes({"calibrate", "-o", dir + "/old.json", node("n1"), node("n2"), node("n3")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no references written"), std::string::npos) << r.err;
    std::ifstream old(dir + "/old.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
}

// What run's reader would refuse is left out of what calibrate writes, and
// said: a bound past what a double holds (medians of 1.75e308 in documents
// that claim no upper bound) and a figure's name too long for one; the
// rest is written, and run reads it.
TEST_F(References, CalibrateWritesOnlyWhatRunReadsBack)
{
    std::vector<std::string> args = {"calibrate", "-o", dir + "/refs.json"};
    // A key merge takes (at most 256 bytes), too long with its program's
    // name for a references file's figure (256 at most).
    const std::string longname(250, 'k');
    for (const char *host : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
        json d = sample;
        d["host"] = host;
        json &derived = d["programs"][0]["derived"];
        derived["ghz"]["median"] = 1.75e308;
        derived["ghz"]["values"] = {1.75e308};
        derived["ghz"]["high"] = nullptr;
        derived[longname] = derived["cycles_per_iteration"];
        args.push_back(write(std::string(host) + ".json", d.dump()));
    }
    runresult r = papiprobes(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &said : std::vector<std::string>{": spinprobe-small.ghz left out, as run would refuse it: spinprobe-small.ghz: "
                                    "high is not a finite number\n",
                                    ": spinprobe-small." + longname + " left out, as run would refuse it: a figure's "
                                    "name is not PROGRAM.KEY\n"})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    json refs = readjson(dir + "/refs.json");
    ASSERT_EQ(refs["groups"].size(), 1u);
    const json &figures = refs["groups"][0]["figures"];
    EXPECT_FALSE(figures.contains("spinprobe-small.ghz"));
    EXPECT_FALSE(figures.contains("spinprobe-small." + longname));
    EXPECT_TRUE(figures.contains("spinprobe-small.cycles_per_iteration")) << figures;
    r = run({"-n", "1", "--references", dir + "/refs.json", "spinprobe-small"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A group of references for a CPU model (null: every model), one figure's band.
static json referencegroup(const json &model, const std::string &figure, double low, double high)
{
    json g = {{"cpu_model", model}, {"kind", "measured"}, {"figures", json::object()}};
    g["figures"][figure] = {{"center", (low + high) / 2}, {"low", low}, {"high", high}, {"hosts", 16}};
    return g;
}

static std::string referencesof(const json &groups)
{
    return json({{"tool", "papiprobes"}, {"references", 1}, {"made", "2026-12-18T20:00:00Z"}, {"groups", groups}}).dump();
}

// A references file for this CPU model (or another), one figure's band.
static std::string referencesfile(const std::string &model, const std::string &figure, double low, double high)
{
    return referencesof(json::array({referencegroup(model, figure, low, high)}));
}

TEST_F(References, RunJudgesAgainstTheReferenceOfItsOwnCpuModel)
{
    struct testcase {
        std::string name;
        std::string file;  // "" for --references none
        std::vector<std::string> env;
        int status;
        std::string verdict;
        json missed;
        bool hasreference;
    };
    std::string mine = model(), other = "Other CPU 9000";
    const std::vector<std::string> slow = {"PAPISTUB_CLOCK=0,5000", "PAPISTUB_COUNTS=1000000,10"};  // 0.2 GHz
    const std::string ghz = "spinprobe-small.ghz";
    double m = sample["programs"][0]["derived"]["ghz"]["median"].get<double>();  // what every run here gives
    // A figure's name holding an escaped quote, then brackets deeper than
    // any file may nest: inside a string they are no nesting.
    json quoted = referencegroup(mine, ghz, 1.9, 2.1);
    quoted["figures"]["spinprobe-small.x\"" + std::string(40, '[')] = quoted["figures"][ghz];
    std::vector<testcase> cases = {
        {"at 80 % of the reference", referencesfile(mine, "spinprobe-small.ghz", 2.375, 2.625), SPIN2GHZ, 4,
         "outside", "reference", true},
        {"within the reference", referencesfile(mine, "spinprobe-small.ghz", 1.9, 2.1), SPIN2GHZ, 0, "expected",
         nullptr, true},
        {"another CPU model's reference only", referencesfile(other, "spinprobe-small.ghz", 2.375, 2.625), SPIN2GHZ,
         0, "expected", nullptr, false},
        {"outside the model first", referencesfile(mine, "spinprobe-small.ghz", 1.9, 2.1), slow, 4, "outside",
         "model", true},
        {"--references none", "", SPIN2GHZ, 0, "expected", nullptr, false},
        {"on the reference's low bound", referencesfile(mine, ghz, m, m + 0.1), SPIN2GHZ, 0, "expected", nullptr,
         true},
        {"on the reference's high bound", referencesfile(mine, ghz, m - 0.1, m), SPIN2GHZ, 0, "expected", nullptr,
         true},
        {"its own model's over every model's, whichever comes first",
         referencesof({referencegroup(nullptr, ghz, 1.9, 2.1), referencegroup(mine, ghz, 2.375, 2.625)}), SPIN2GHZ,
         4, "outside", "reference", true},
        {"every model's where its own has none",
         referencesof({referencegroup(other, ghz, 1.9, 2.1), referencegroup(nullptr, ghz, 2.375, 2.625)}), SPIN2GHZ,
         4, "outside", "reference", true},
        {"an escaped quote in a name", referencesof(json::array({quoted})), SPIN2GHZ, 0, "expected", nullptr, true},
    };
    for (const testcase &c : cases) {
        std::string path = c.file.empty() ? "none" : write("refs.json", c.file);
        runresult r = run({"-f", "json", "-n", "1", "--references", path, "spinprobe-small"}, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        if (r.out.empty())
            continue;
        json doc = json::parse(r.out);
        const json &ghz = doc["programs"][0]["derived"]["ghz"];
        EXPECT_EQ(ghz["verdict"], c.verdict) << c.name;
        EXPECT_EQ(ghz["missed"], c.missed) << c.name;
        EXPECT_EQ(ghz["reference"].is_object(), c.hasreference) << c.name;
        EXPECT_EQ(doc["references"], c.file.empty() ? json(nullptr) : json(path)) << c.name;
        // The model's range stays what the model gives.
        EXPECT_EQ(ghz["low"], 0.3) << c.name;
    }

    // The words say which range was missed, and by how much.
    std::string path = write("refs.json", referencesfile(mine, "spinprobe-small.ghz", 2.375, 2.625));
    runresult r = run({"-n", "1", "--references", path, "spinprobe-small"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("ghz                             2.000000  outside   0.3 to 7, reference 2.375 to 2.625 (16 "
                         "hosts, center 2.5)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  ghz is outside the site reference 2.375 to 2.625 of 16 hosts of its CPU model (center "
                         "2.5): 80.0 % of the center\n"),
              std::string::npos)
        << r.out;
    r = run({"-f", "html", "-n", "1", "--references", path, "spinprobe-small"});
    EXPECT_NE(r.out.find("outside the site reference 2.375 to 2.625 of 16 hosts of its CPU model"), std::string::npos);
}

// calibrate takes merge's inputs: a folder of documents and a list of
// paths; run then judges by what it wrote.
TEST_F(References, CalibrateWritesWhatRunReads)
{
    mkdir((dir + "/healthy").c_str(), 0755);
    std::string list;
    for (const char *host : {"n1", "n2", "n3", "n4", "n5"}) {
        std::string path = node(host, 1.25);  // the siblings run at 2.5 GHz
        if (host[1] < '4')
            rename(path.c_str(), (dir + "/healthy/" + host + ".json").c_str());
        else
            list += path + "\n";
    }
    write("healthy/broken.json", "{\"tool\": \"papiprobes\"");
    write("healthy/notes.txt", "not a document");
    write("list", list);
    runresult c = papiprobes({"calibrate", "-o", dir + "/refs.json", "--files-from", dir + "/list", dir + "/healthy"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("broken.json"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("notes.txt"), std::string::npos) << c.err;
    EXPECT_EQ(readjson(dir + "/refs.json")["groups"][0]["figures"]["spinprobe-small.ghz"]["hosts"], 5);
    runresult r = run({"-f", "json", "-n", "1", "--references", dir + "/refs.json", "spinprobe-small"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(json::parse(r.out)["programs"][0]["derived"]["ghz"]["missed"], "reference");
}

// A median on the bound of its model's range is inside it: calibrate keeps
// such hosts as healthy.
TEST_F(References, CalibrateKeepsHostsOnTheirModelsBounds)
{
    struct {
        const char *key, *bound;
    } cases[] = {
        {"l3_tcm_per_iteration", "low"},  // no L3 miss at all: 0, inside 0 to 0.001
        {"ghz", "high"},
        {"cycles_per_iteration", "low"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"calibrate", "-o", dir + "/refs.json"};
        for (const char *host : {"n1", "n2", "n3", "n4", "n5"}) {
            json d = sample;
            d["host"] = host;
            json &f = d["programs"][0]["derived"][c.key];
            f["median"] = f[c.bound];
            args.push_back(write(std::string(host) + ".json", d.dump()));
        }
        runresult r = papiprobes(args);
        ASSERT_EQ(r.status, 0) << c.key << " on its " << c.bound << " bound: " << r.err;
        EXPECT_EQ(r.err.find("left out"), std::string::npos) << c.key << ": " << r.err;
        json refs = readjson(dir + "/refs.json");
        const json &ref = refs["groups"][0]["figures"][std::string("spinprobe-small.") + c.key];
        EXPECT_EQ(ref["center"], sample["programs"][0]["derived"][c.key][c.bound]) << c.key;
        EXPECT_EQ(ref["hosts"], 5) << c.key;
    }
}

// --group-by none: one reference for every CPU model, which run applies
// to a node of a model none of the hosts had.
TEST_F(References, CalibratedForEveryModelJudgesAnyModel)
{
    std::vector<std::string> args = {"calibrate", "--group-by", "none", "-o", dir + "/refs.json"};
    for (auto [host, model] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "Other CPU 9000"}, {"a2", "Other CPU 9000"}, {"a3", "Other CPU 9000"}, {"b1", "Third CPU 1"},
             {"b2", "Third CPU 1"}})
        args.push_back(node(host, 1.25, model));  // at 2.5 GHz
    runresult c = papiprobes(args);
    ASSERT_EQ(c.status, 0) << c.err;
    json refs = readjson(dir + "/refs.json");
    ASSERT_EQ(refs["groups"].size(), 1u) << refs.dump(1);
    EXPECT_TRUE(refs["groups"][0]["cpu_model"].is_null()) << refs.dump(1);
    EXPECT_EQ(refs["groups"][0]["figures"]["spinprobe-small.ghz"]["hosts"], 5);
    runresult r = run({"-f", "json", "-n", "1", "--references", dir + "/refs.json", "spinprobe-small"});
    EXPECT_EQ(r.status, 4) << r.err;
    ASSERT_FALSE(r.out.empty());
    json doc = json::parse(r.out);
    EXPECT_NE(doc["cpu_model"], "Other CPU 9000");
    EXPECT_EQ(doc["programs"][0]["derived"]["ghz"]["missed"], "reference");
}

// A references file that cannot be used stops run before any run, naming
// the file; it is read as the hostile input it may be.
TEST_F(References, UnusableReferencesFileIsAUsageError)
{
    std::string good = referencesfile(model(), "spinprobe-small.ghz", 1.9, 2.1);
    json twice = json::parse(good);
    twice["groups"].push_back(twice["groups"][0]);
    json upside = json::parse(good);
    upside["groups"][0]["figures"]["spinprobe-small.ghz"]["low"] = 3.0;
    json nohosts = json::parse(good);
    nohosts["groups"][0]["figures"]["spinprobe-small.ghz"]["hosts"] = 0;
    json textbound = json::parse(good);
    textbound["groups"][0]["figures"]["spinprobe-small.ghz"]["high"] = "2.1";
    json otherform = json::parse(good);
    otherform["references"] = 2;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nosuch.json", ""},
        {"empty.json", "-"},
        {"notjson.json", "{\"tool\": \"papiprobes\","},
        {"rundoc.json", sample.dump()},
        {"otherform.json", otherform.dump()},
        {"twice.json", twice.dump()},
        {"upside.json", upside.dump()},
        {"nohosts.json", nohosts.dump()},
        {"textbound.json", textbound.dump()},
        {"deep.json", std::string(100000, '[') + std::string(100000, ']')},
        {"huge.json", "[" + std::string(17 << 20, ' ') + "]"},
        {"/dev/zero", ""},
        {"folder", ""},
        {"fifo", ""},
    };
    mkdir((dir + "/folder").c_str(), 0755);
    mkfifo((dir + "/fifo").c_str(), 0644);
    for (const auto &[name, text] : cases) {
        std::string path = name[0] == '/' ? name : dir + "/" + name;
        if (!text.empty())
            write(name, text == "-" ? "" : text);
        unlink((dir + "/runs").c_str());
        runresult r = run({"-n", "1", "--references", path, "spinprobe-small"});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err.rfind("papiprobes: ", 0), 0u) << name << ": " << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << name << ": " << r.err;
        EXPECT_NE(access((dir + "/runs").c_str(), F_OK), 0) << name << ": a program ran";
    }
}

// As root, references another user may change are refused, as the health
// check's settings are: the file, the folders on its path and the links on
// the way. A root-owned file in safe folders, or through root's links or a
// sticky folder's root-owned entry, is taken.
TEST_F(References, AsRootOnlyReferencesNoOtherUserMayChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root to make";
    const uid_t NOBODY = 65534;
    std::string refs = referencesfile(model(), "spinprobe-small.ghz", 1.9, 2.1);
    auto folder = [&](const std::string &name, mode_t mode, uid_t owner) {
        std::string path = dir + "/" + name;
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), mode);
        chown(path.c_str(), owner, 0);
        return path;
    };
    auto refsfile = [&](const std::string &name, mode_t mode, uid_t owner) {
        std::string path = write(name, refs);
        chmod(path.c_str(), mode);
        chown(path.c_str(), owner, 0);
        return path;
    };
    auto link = [&](const std::string &name, const std::string &target, uid_t owner) {
        std::string path = dir + "/" + name;
        symlink(target.c_str(), path.c_str());
        lchown(path.c_str(), owner, 0);
        return path;
    };
    std::string good = folder("good", 0755, 0), open = folder("open", 0777, 0),
                theirs = folder("theirs", 0755, NOBODY), sticky = folder("sticky", 01777, 0);
    refsfile("good/refs.json", 0644, 0);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {refsfile("good/nobody.json", 0644, NOBODY), "belong to user 65534, not to root"},
        {refsfile("good/666.json", 0666, 0), "may be changed by others than their owner (mode 666)"},
        {refsfile("open/refs.json", 0644, 0), "are in " + open + ", which others than its owner may change (mode 777)"},
        {refsfile("open/nobody666.json", 0666, NOBODY),
         "are in " + open + ", which others than its owner may change (mode 777)"},
        {refsfile("theirs/refs.json", 0644, 0), "are in " + theirs + ", which belongs to user 65534, not to root"},
        {link("good/toopen.json", "../open/refs.json", 0),
         "are in " + open + ", which others than its owner may change (mode 777)"},
        {link("sticky/nobodys.json", good + "/refs.json", NOBODY),
         "pass through " + sticky + "/nobodys.json, which belongs to user 65534 in a folder all may write"},
        {refsfile("sticky/nobody.json", 0644, NOBODY),
         "pass through " + sticky + "/nobody.json, which belongs to user 65534 in a folder all may write"},
    };
    for (const auto &[path, why] : refused) {
        unlink((dir + "/runs").c_str());
        runresult r = run({"-n", "1", "--references", path, "spinprobe-small"});
        EXPECT_EQ(r.status, 2) << path << ": " << r.err;
        EXPECT_EQ(r.err, "papiprobes: the references " + path + " " + why + "\n") << path;
        EXPECT_NE(access((dir + "/runs").c_str(), F_OK), 0) << path << ": a program ran";
    }
    for (const std::string &path : {good + "/refs.json", refsfile("sticky/root.json", 0644, 0),
                                    link("good/link.json", "refs.json", 0), link("sticky/rootlink.json", good + "/refs.json", 0)}) {
        runresult r = run({"-n", "1", "--references", path, "spinprobe-small"});
        EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    }
}

// /etc/papiprobes/references.json is taken when it exists, seen in a
// mount namespace of the test's own where /etc has one.
TEST_F(References, TheDefaultFileAndNone)
{
    if (system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace for this test here";
    std::string etc = dir + "/etc", orig = dir + "/orig";
    mkdir(etc.c_str(), 0755);
    mkdir(orig.c_str(), 0755);
    mkdir((etc + "/papiprobes").c_str(), 0755);
    write("etc/papiprobes/references.json", referencesfile(model(), "spinprobe-small.ghz", 2.375, 2.625));
    std::string out = dir + "/out";
    auto inside = [&](const std::string &args) {
        // /etc's entries as links into a second view of it, the test's
        // folder over /etc, all in a namespace that ends with the command.
        std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount --bind /etc " + orig +
                          " && for f in " + orig + "/* " + orig + "/.[!.]*; do [ -e \"$f\" ] && ln -sf \"$f\" " +
                          etc + "/; done; mount --bind " + etc + " /etc && LD_PRELOAD=" PAPISTUB_LIB
                          " PAPISTUB_CLOCK=0,500 PAPISTUB_COUNTS=1000000,10 " PAPIPROBES " run -f json -n 1 " +
                          args + " spinprobe-small >" + out + "'";
        int status = system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(inside(""), 4);
    EXPECT_EQ(readjson(out)["references"], "/etc/papiprobes/references.json");
    EXPECT_EQ(readjson(out)["programs"][0]["derived"]["ghz"]["missed"], "reference");
    EXPECT_EQ(inside("--references none"), 0);
    EXPECT_TRUE(readjson(out)["references"].is_null());
}
