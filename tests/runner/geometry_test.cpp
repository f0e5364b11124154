// Cache geometries for simulated runs: the --cache option, what valgrind
// accepts and the nearest geometry it does, and sysfs.
#include "core/cache.h"
#include "measure/simulated.h"
#include "machine/caches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

static void PrintTo(const cache &c, std::ostream *os) { *os << cachetext(c); }

// ---- --cache ------------------------------------------------------------

struct parsecase {
    const char *arg;
    bool ok;
    bool l1;
    cache c;
    const char *error;  // part of the message when refused
};

static void PrintTo(const parsecase &c, std::ostream *os) { *os << c.arg; }

class ParseCache : public testing::TestWithParam<parsecase> {};

TEST_P(ParseCache, AcceptsWellFormedSimulableGeometriesOnly)
{
    const parsecase &c = GetParam();
    result<cacheoption> o = parsecache(c.arg);
    ASSERT_EQ(o.ok(), c.ok) << (o ? "" : o.failure().message);
    if (c.ok) {
        EXPECT_EQ(o->l1, c.l1);
        EXPECT_EQ(o->c, c.c);
    } else {
        const std::string &error = o.failure().message;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.arg), std::string::npos) << "the message names the argument: " << error;
        EXPECT_EQ(o.failure().status, EXIT_USAGE) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cache, ParseCache,
    testing::Values(
        parsecase{"L1=32768,8,64", true, true, {32768, 8, 64}, ""},
        parsecase{"LL=33554432,16,64", true, false, {33554432, 16, 64}, ""},
        parsecase{"LL=4194304,16,64", true, false, {4194304, 16, 64}, ""},
        parsecase{"L1=49152,12,64", true, true, {49152, 12, 64}, ""},
        parsecase{"LL=1073741824,16,64", true, false, {1073741824, 16, 64}, ""},
        parsecase{"L1=32768,512,64", true, true, {32768, 512, 64}, ""},  // one set
        parsecase{"L2=32768,8,64", false, false, {}, "expected L1=SIZE,WAYS,LINE"},
        parsecase{"l1=32768,8,64", false, false, {}, "expected L1="},
        parsecase{"32768,8,64", false, false, {}, "expected L1="},
        parsecase{"L1=", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=32768,8", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=32768,8,64,1", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=32768,,64", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=32K,8,64", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=-32768,8,64", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=32768,0,64", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=32768,8,64 ", false, false, {}, "three positive whole numbers"},
        parsecase{"L1=99999999999999999999,8,64", false, false, {}, "three positive whole numbers"},
        parsecase{"LL=37486592,11,64", false, false, {}, "nearest it can is LL=37748736,18,64"},
        parsecase{"L1=49152,8,64", false, false, {}, "number of sets"},
        parsecase{"L1=32768,8,48", false, false, {}, "power of two"},
        parsecase{"L1=32768,8,16", false, false, {}, "at least 32 bytes"},
        parsecase{"L1=64,1,64", false, false, {}, "more than one line"},
        parsecase{"L1=32768,1024,64", false, false, {}, "more ways than lines"},
        parsecase{"LL=2147483648,16,64", false, false, {}, "below 2 GiB"}),
    [](const testing::TestParamInfo<parsecase> &i) { return "case" + std::to_string(i.index); });

// ---- what valgrind accepts ------------------------------------------------

struct nearcase {
    cache in;
    cache out;
};

static void PrintTo(const nearcase &c, std::ostream *os) { *os << cachetext(c.in); }

class Nearest : public testing::TestWithParam<nearcase> {};

TEST_P(Nearest, IsAcceptedAndHoldsAtLeastTheCache)
{
    const nearcase &c = GetParam();
    cache n = nearestaccepted(c.in);
    EXPECT_EQ(n, c.out);
    EXPECT_FALSE(refusal(n)) << refusal(n)->message;
    if (c.in.size < 2147483648LL) {
        EXPECT_GE(n.size, c.in.size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cache, Nearest,
    testing::Values(
        nearcase{{32768, 8, 64}, {32768, 8, 64}},                // accepted as it is
        nearcase{{37486592, 11, 64}, {37748736, 18, 64}},        // 53248 sets: as cachegrind does
        nearcase{{12582912, 16, 64}, {12582912, 24, 64}},        // 12 MiB 16-way keeps its size
        nearcase{{49152, 8, 64}, {49152, 12, 64}},               // 96 sets to 64, more ways
        nearcase{{100000, 8, 64}, {106496, 13, 64}},              // 195 sets to 128, rounded up
        nearcase{{32768, 8, 48}, {32768, 8, 64}},                // line to a power of two
        nearcase{{32768, 8, 16}, {32768, 8, 32}},                // line to callgrind's least
        nearcase{{64, 1, 64}, {128, 2, 64}},                     // one line: valgrind wants two
        nearcase{{64, 4, 64}, {128, 2, 64}},                     // one line, more ways than lines
        nearcase{{3221225472, 16, 64}, {1610612736, 24, 64}}),   // 3 GiB: below valgrind's 2 GiB
    [](const testing::TestParamInfo<nearcase> &i) { return "case" + std::to_string(i.index); });

// The rules are valgrind's own: it runs with every geometry they accept and
// refuses every other.
TEST(Refusal, AgreesWithValgrind)
{
    const cache cases[] = {{32768, 8, 64},    {49152, 12, 64},      {32768, 512, 64},   {1073741824, 16, 64},
                           {32768, 8, 128},   {49152, 8, 64},       {32768, 8, 48},     {32768, 8, 16},
                           {64, 1, 64},       {32768, 1024, 64},    {37486592, 11, 64}, {2147483648, 16, 64}};
    for (const cache &c : cases) {
        std::string cmd = "valgrind --tool=callgrind --cache-sim=yes --callgrind-out-file=/dev/null "
                          "--log-file=/dev/null --D1=" +
                          cachetext(c) + " /bin/true >/dev/null 2>&1";
        int status = system(cmd.c_str());
        std::optional<error> refused = refusal(c);
        EXPECT_EQ(status == 0, !refused) << cachetext(c) << ": valgrind " << (status ? "refuses" : "takes")
                                         << " it, refusal() says \"" << (refused ? refused->message : "") << "\"";
    }
}

// "37,748,736" as a number.
static long long digitsof(const char *text)
{
    std::string digits;
    for (const char *s = text; *s; s++)
        if (*s != ',')
            digits += *s;
    return std::stoll(digits);
}

// cachegrind's own adjustment of the last-level cache it detects. It reads
// it from CPUID, not sysfs (a geometry given with --LL it takes or
// refuses), and a hypervisor may make the two differ (a KVM guest seen
// with a 320 MB L3 of 1 way in CPUID, 32 MiB of 16 in sysfs): the rule is
// checked on what cachegrind read, whatever the machine. Where it adjusts
// it, the nearest geometry has its line and its number of sets, and its
// ways, rounded to the nearest, or one more where that leaves the cache
// smaller than it was (nearestaccepted keeps at least the size); where it
// does not, the geometry it simulates is accepted as it is.
static std::optional<cache> cachegrindline(const std::string &text, const char *what)
{
    size_t at = text.find(what);
    if (at == std::string::npos)
        return std::nullopt;
    // "simulated LL cache: line_size 64  assoc 18  total_size 37,748,736"
    long long line = 0, ways = 0;
    char size[64] = "";
    std::string format = std::string(what) + " line_size %lld assoc %lld total_size %63s";
    if (sscanf(text.c_str() + at, format.c_str(), &line, &ways, size) != 3)
        return std::nullopt;
    return cache{digitsof(size), ways, line};
}

// "==1== Cache configuration used: ... LL: 268,435,456 B, 1-way, 64 B lines"
static std::optional<cache> cachegrindused(const std::string &text)
{
    size_t at = text.find("Cache configuration used:");
    if (at == std::string::npos || (at = text.find("LL: ", at)) == std::string::npos)
        return std::nullopt;
    long long line = 0, ways = 0;
    char size[64] = "";
    if (sscanf(text.c_str() + at, "LL: %63s B, %lld-way, %lld B lines", size, &ways, &line) != 3)
        return std::nullopt;
    return cache{digitsof(size), ways, line};
}

TEST(Nearest, AgreesWithCachegrindOnThisMachine)
{
    FILE *p = popen("valgrind -v --tool=cachegrind --cache-sim=yes --cachegrind-out-file=/dev/null "
                    "/bin/true 2>&1",
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, p) != NULL)
        out += buf;
    ASSERT_EQ(pclose(p), 0);
    std::optional<cache> specified = cachegrindline(out, "specified LL cache:");
    std::optional<cache> simulated = cachegrindline(out, "simulated LL cache:"), used = cachegrindused(out);
    ASSERT_TRUE(used) << out;
    if (!simulated) {
        EXPECT_FALSE(refusal(*used)) << "cachegrind took " << cachetext(*used) << " as it is";
        EXPECT_EQ(nearestaccepted(*used), *used);
        return;
    }
    ASSERT_TRUE(specified) << out;
    EXPECT_EQ(*simulated, *used) << out;
    cache n = nearestaccepted(*specified);
    EXPECT_EQ(n.line, simulated->line) << cachetext(*specified);
    EXPECT_EQ(n.size / (n.ways * n.line), simulated->size / (simulated->ways * simulated->line)) << "sets";
    long long ways = simulated->ways + (simulated->size < specified->size ? 1 : 0);
    EXPECT_EQ(n.ways, ways) << cachetext(*specified) << " to " << cachetext(*simulated);
}

// ---- sysfs ----------------------------------------------------------------

// This machine's caches as util-linux reads the same sysfs folders: a
// second reader, not a second source. The processor's own report (CPUID,
// through getconf) is no reference: under a hypervisor it may disagree
// with the kernel's.
static std::map<std::string, cache> lscpucaches()
{
    std::map<std::string, cache> caches;
    FILE *p = popen("lscpu -B -C=NAME,ONE-SIZE,WAYS,COHERENCY-SIZE 2>/dev/null", "r");
    if (p == NULL)
        return caches;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != NULL) {
        char name[32];
        long long size = 0, ways = 0, line = 0;
        if (sscanf(buf, "%31s %lld %lld %lld", name, &size, &ways, &line) == 4)
            caches[name] = cache{size, ways, line};
    }
    pclose(p);
    return caches;
}

TEST(Sysfs, ThisMachineMatchesLscpu)
{
    result<geometry> g = readsysfs(SYSFS_CACHES);
    ASSERT_TRUE(g) << (g ? "" : g.failure().message);
    std::map<std::string, cache> c = lscpucaches();
    ASSERT_TRUE(c.count("L1d")) << "lscpu -C names no L1d cache";
    EXPECT_EQ(g->l1, c["L1d"]);
    std::string last = c.count("L4") ? "L4" : c.count("L3") ? "L3" : "L2";
    ASSERT_TRUE(c.count(last)) << "lscpu -C names no unified cache";
    EXPECT_EQ(g->ll, c[last]);
}

// A sysfs cache folder made up for one case.
class SysfsTree : public testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/geometry_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { system(("rm -rf '" + root + "'").c_str()); }

    // indexN with the given files (name -> first line).
    void entry(int n, const std::map<std::string, std::string> &files)
    {
        std::string dir = root + "/index" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        for (const auto &f : files)
            std::ofstream(dir + "/" + f.first) << f.second << "\n";
    }
    void entry(int n, const char *level, const char *type, const char *size, const char *ways)
    {
        entry(n, {{"level", level}, {"type", type}, {"size", size}, {"ways_of_associativity", ways},
                  {"coherency_line_size", "64"}});
    }
};

TEST_F(SysfsTree, TakesLevelOneDataAndTheHighestLevel)
{
    entry(0, "1", "Data", "48K", "12");
    entry(1, "1", "Instruction", "32K", "8");
    entry(2, "2", "Unified", "2048K", "16");
    entry(3, "3", "Unified", "36608K", "11");
    entry(4, "4", "Instruction", "64M", "16");  // only data or unified caches count
    result<geometry> g = readsysfs(root);
    ASSERT_TRUE(g) << (g ? "" : g.failure().message);
    EXPECT_EQ(g->l1, (cache{49152, 12, 64}));
    EXPECT_EQ(g->ll, (cache{37486592, 11, 64}));
}

// valgrind is given what it accepts nearest to the machine's levels, the
// level-1 data cache as well as the last level: a 48 KiB 8-way level 1 has
// 96 sets, which valgrind refuses.
TEST_F(SysfsTree, SimulatedGeometryIsTheNearestValgrindAccepts)
{
    entry(0, "1", "Data", "48K", "8");
    entry(1, "3", "Unified", "36608K", "11");
    result<geometry> g = simgeometry({}, root);
    ASSERT_TRUE(g) << (g ? "" : g.failure().message);
    EXPECT_EQ(g->l1, (cache{49152, 12, 64}));
    EXPECT_EQ(g->ll, (cache{37748736, 18, 64}));
}

TEST_F(SysfsTree, WithoutLevelThreeTheLastLevelIsTwo)
{
    entry(0, "2", "Unified", "1M", "16");
    entry(1, "1", "Data", "32K", "8");
    result<geometry> g = readsysfs(root);
    ASSERT_TRUE(g) << (g ? "" : g.failure().message);
    EXPECT_EQ(g->ll, (cache{1048576, 16, 64}));
}

TEST_F(SysfsTree, WaysFollowFromTheSetsWhereTheyAreMissing)
{
    entry(0, {{"level", "1"}, {"type", "Data"}, {"size", "32K"}, {"coherency_line_size", "64"},
              {"number_of_sets", "64"}});
    result<geometry> g = readsysfs(root);
    ASSERT_TRUE(g) << (g ? "" : g.failure().message);
    EXPECT_EQ(g->l1, (cache{32768, 8, 64}));
    EXPECT_EQ(g->ll, g->l1);
}

struct brokencase {
    const char *name;
    std::map<std::string, std::string> files;
    const char *error;
};

static void PrintTo(const brokencase &c, std::ostream *os) { *os << c.name; }

class SysfsBroken : public SysfsTree, public testing::WithParamInterface<brokencase> {};

TEST_P(SysfsBroken, IsAnErrorNamingTheFolder)
{
    const brokencase &c = GetParam();
    entry(0, c.files);
    result<geometry> g = readsysfs(root);
    ASSERT_FALSE(g);
    const std::string &error = g.failure().message;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(root), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Sysfs, SysfsBroken,
    testing::Values(
        brokencase{"nolevelone", {{"level", "2"}, {"type", "Unified"}, {"size", "1024K"},
                                  {"ways_of_associativity", "16"}, {"coherency_line_size", "64"}},
                   "no level-1 data cache"},
        brokencase{"instructiononly", {{"level", "1"}, {"type", "Instruction"}, {"size", "32K"},
                                       {"ways_of_associativity", "8"}, {"coherency_line_size", "64"}},
                   "no level-1 data cache"},
        brokencase{"badsize", {{"level", "1"}, {"type", "Data"}, {"size", "32Q"},
                               {"ways_of_associativity", "8"}, {"coherency_line_size", "64"}},
                   "cannot read the cache described in"},
        brokencase{"noline", {{"level", "1"}, {"type", "Data"}, {"size", "32K"}, {"ways_of_associativity", "8"}},
                   "cannot read the cache described in"},
        brokencase{"noways", {{"level", "1"}, {"type", "Data"}, {"size", "32K"}, {"coherency_line_size", "64"}},
                   "cannot read the cache described in"}),
    [](const testing::TestParamInfo<brokencase> &i) { return std::string(i.param.name); });

TEST_F(SysfsTree, EmptyOrMissingFolderIsAnError)
{
    result<geometry> g = readsysfs(root);
    ASSERT_FALSE(g);
    EXPECT_NE(g.failure().message.find("no level-1 data cache"), std::string::npos) << g.failure().message;
    g = readsysfs(root + "/none");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.failure().message, "cannot read " + root + "/none");
}
