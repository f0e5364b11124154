// The document reader's two parsers: simdjson for a document read whole,
// nlohmann's stream for one too large for that or one simdjson refuses.
// Each document here, hostile ones and thousands of mutants of a real
// one, must give merge exactly the same through either: what it takes, or
// the same words for why not.
#include "documents/parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

using nlohmann::json;

namespace {

// A document with every member the reader takes: provenance, caches, a
// derived figure judged by the model and one outside the site's
// reference, a failure with reason and hint, units at fault.
json realdoc()
{
    json derived = {{"l1_dcm_per_element",
                     {{"values", {1.0, 1.01, 0.99}}, {"median", 1.0}, {"low", 0.9}, {"high", 2.5},
                      {"verdict", "expected"}, {"reference", nullptr}, {"missed", nullptr}}},
                    {"l3_dcm_per_element",
                     {{"values", {0.2, 0.2, 0.2}}, {"median", 0.2}, {"low", 0}, {"high", 0.05},
                      {"verdict", "outside"}, {"reference", {{"low", 0.1}, {"high", 0.15}}}, {"missed", "reference"}}}};
    json units = json::array();
    for (int cpu = 0; cpu < 4; cpu++) {
        json d = derived;
        d["l1_dcm_per_element"]["outlier"] = cpu == 2;
        units.push_back({{"cpu", cpu}, {"core", cpu}, {"failure", nullptr}, {"derived", d}});
    }
    units.push_back({{"cpu", 4}, {"failure", {{"message", "no PMU"}, {"reason", "no_pmu"}}}, {"derived", nullptr}});
    return {{"tool", "papiprobes"},
            {"version", "1.1.0"},
            {"host", "node-0"},
            {"cpu_model", "AMD EPYC 7742 64-Core Processor"},
            {"simulated", true},
            {"caches", {{"L1", {32768, 8, 64}}, {"LL", {-1, 16, 64}}}},
            {"time", "2026-12-19T08:38:40Z"},
            {"kernel", "6.1.0-18-amd64"},
            {"papi_version", "7.0.0.0"},
            {"microcode", "0x1000065"},
            {"governor", nullptr},
            {"bios_version", "1.2\u00e9"},
            {"max_mhz", 3500},
            {"programs",
             {{{"program", "colsweep"},
               {"runs_completed", 3},
               {"failure", nullptr},
               {"figures", {{"flops", {{"values", {4e7, 4e7, 4e7}}, {"median", 41943040}, {"cv", 0}}}}},
               {"derived", derived},
               {"units", units}},
              {{"program", "spinprobe"},
               {"runs_completed", 0},
               {"failure",
                {{"run", 1},
                 {"message", "PAPI failed to start counters: Event does not exist\n"},
                 {"reason", "no_pmu"},
                 {"hint", "no hardware counters reach this machine"}}},
               {"figures", json::object()},
               {"derived", json::object()}}}}};
}

std::string opt(const std::optional<double> &v)
{
    if (!v)
        return "-";
    char b[64];
    snprintf(b, sizeof b, "%a", *v);  // every bit, -0 apart from 0
    return b;
}

// Everything merge takes from a document, as one text to compare.
std::string show(const nodedoc &d)
{
    std::ostringstream o;
    o << "error=" << d.error << "\nhost=" << d.host << "\nsimulated=" << d.simulated << "\nmodel=" << d.cpumodel
      << "\nkind=" << d.kind << "\ntime=" << d.time << "\n";
    for (const std::string &m : d.made)
        o << "made=" << m << "\n";
    for (const nodefigure &f : d.figures)
        o << "figure " << f.name << " " << opt(f.median) << " " << f.rangejudged << opt(f.low) << opt(f.high)
          << f.outside << f.missedreference << opt(f.reflow) << opt(f.refhigh) << "\n";
    for (const nodefailure &f : d.failures)
        o << "failure " << f.program << "|" << f.message << "|" << f.unmeasured << f.reason << "|" << f.hint << "\n";
    for (const nodeunit &u : d.units) {
        o << "unit " << u.program << " " << u.cpu << " " << u.figure << " " << u.fault << " " << opt(u.median) << " "
          << u.reason << " " << opt(u.low) << opt(u.high);
        for (int c : u.cpus)
            o << "," << c;
        o << "\n";
    }
    return o.str();
}

class Parse : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override
    {
        char dir[] = "/tmp/parse_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        path = folder + "/doc.json";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(folder.c_str());
    }

    // Both readers' takes of text, shown; fails the test where they differ.
    std::string both(const std::string &text, const std::string &name)
    {
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f)
            return "";
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        std::string whole = show(readnodedoc(path, "doc.json"));
        std::string streamed = show(readnodedocstreamed(path, "doc.json"));
        EXPECT_EQ(whole, streamed) << name << ": " << text.substr(0, 400);
        return whole;
    }

private:
    std::string folder;
};

// text with the first "from" replaced by "to".
std::string with(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST_F(Parse, ARealDocumentIsTakenWhole)
{
    std::string text = realdoc().dump(2);
    std::string taken = both(text, "real");
    // The document is good, so the comparison above compares what was taken.
    EXPECT_NE(taken.find("error=\n"), std::string::npos) << taken;
    EXPECT_NE(taken.find("figure colsweep.l3_dcm_per_element"), std::string::npos) << taken;
    EXPECT_NE(taken.find("unit colsweep 2 l1_dcm_per_element outlier"), std::string::npos) << taken;
    EXPECT_NE(taken.find("failure spinprobe|"), std::string::npos) << taken;
    EXPECT_NE(taken.find("made=3500 MHz"), std::string::npos) << taken;
    both(realdoc().dump(), "compact");
}

TEST_F(Parse, HostileDocumentsAreTakenOrRefusedAlike)
{
    const std::string real = realdoc().dump(1);
    struct hostile {
        const char *name;
        std::string text;
    } cases[] = {
        // Numbers the tree gives otherwise than nlohmann's parser.
        {"cpu -0", with(real, "\"cpu\": 1", "\"cpu\": -0")},
        {"cpu -0 compact", with(realdoc().dump(), "\"cpu\":1", "\"cpu\":-0")},
        {"cpu 0.0", with(real, "\"cpu\": 1", "\"cpu\": 0.0")},
        {"cpu 1e0", with(real, "\"cpu\": 1", "\"cpu\": 1e0")},
        {"cpu past 2^20", with(real, "\"cpu\": 1", "\"cpu\": 1048576")},
        {"median -0", with(real, "\"median\": 41943040", "\"median\": -0")},
        {"median -0.0", with(real, "\"median\": 41943040", "\"median\": -0.0")},
        {"median past uint64", with(real, "\"median\": 41943040", "\"median\": 18446744073709551616")},
        {"median past int64", with(real, "\"median\": 41943040", "\"median\": -9223372036854775809")},
        {"median uint64", with(real, "\"median\": 41943040", "\"median\": 18446744073709551615")},
        {"median overflow", with(real, "\"median\": 41943040", "\"median\": 1e309")},
        {"median underflow", with(real, "\"median\": 41943040", "\"median\": 1e-400")},
        {"median subnormal", with(real, "\"median\": 41943040", "\"median\": 4.9e-324")},
        {"median 30 digits", with(real, "\"median\": 41943040", "\"median\": 123456789012345678901234567890")},
        {"median leading zero", with(real, "\"median\": 41943040", "\"median\": 01")},
        {"median a string", with(real, "\"median\": 41943040", "\"median\": \"1\"")},
        {"cache level -0", with(real, "-1,", "-0,")},
        {"cache level a float", with(real, "32768,", "32768.0,")},
        {"max_mhz -0", with(real, "\"max_mhz\": 3500", "\"max_mhz\": -0")},
        // Text.
        {"BOM", "\xEF\xBB\xBF" + real},
        {"lone high surrogate", with(real, "\"node-0\"", "\"n\\ud800\"")},
        {"lone low surrogate", with(real, "\"node-0\"", "\"n\\udc00\"")},
        {"surrogate pair", with(real, "\"node-0\"", "\"n\\ud83d\\ude00\"")},
        {"NUL escaped", with(real, "\"node-0\"", "\"n\\u0000\"")},
        {"control escaped", with(real, "\"node-0\"", "\"n\\u001b[2J\"")},
        {"control raw", with(real, "\"node-0\"", "\"n\x01\"")},
        {"DEL raw", with(real, "\"node-0\"", "\"n\x7f\"")},
        {"C1 in UTF-8", with(real, "\"node-0\"", "\"n\xC2\x85\"")},
        {"ill-formed UTF-8", with(real, "\"node-0\"", "\"n\xFF\"")},
        {"overlong UTF-8", with(real, "\"node-0\"", "\"n\xC0\xAF\"")},
        {"UTF-8 surrogate", with(real, "\"node-0\"", "\"n\xED\xA0\x80\"")},
        {"bad escape", with(real, "\"node-0\"", "\"n\\x41\"")},
        {"escaped key", with(real, "\"host\"", "\"h\\u006fst\"")},
        {"escaped -0 in a string", with(real, "\"node-0\"", "\": -0,\"")},
        {"long program name", with(real, "\"colsweep\"", "\"" + std::string(300, 'c') + "\"")},
        // Structure.
        {"host twice", with(real, "\"host\": \"node-0\",", "\"host\": \"a\", \"host\": \"node-0\",")},
        {"median twice", with(real, "\"median\": 41943040", "\"median\": null, \"median\": 41943040")},
        {"figure twice", with(real, "\"flops\": {", "\"flops\": 1, \"flops\": {")},
        {"programs twice", with(real, "\"programs\":", "\"programs\": 5, \"programs\":")},
        {"figure under figures and derived",
         with(real, "\"flops\": {", "\"l1_dcm_per_element\": {\"median\": 1}, \"flops\": {")},
        {"dotted names", with(with(real, "\"colsweep\"", "\"a.b\""), "\"spinprobe\"", "\"a\"")},
        {"root array", "[" + real + "]"},
        {"root scalar", "5"},
        {"root string", "\"papiprobes\""},
        {"trailing blanks", real + " \n\t\r "},
        {"trailing garbage", real + "x"},
        {"two documents", real + real},
        {"truncated", real.substr(0, real.size() / 2)},
        {"blank only", "   \n"},
        {"comma before a brace", with(real, "\"governor\": null", "\"governor\": null,")},
        {"deep 127 inside", with(real, "\"governor\": null", "\"governor\": " + nested(127))},
        {"deep 128 inside", with(real, "\"governor\": null", "\"governor\": " + nested(128))},
        {"deep 2000 inside", with(real, "\"governor\": null", "\"governor\": " + nested(2000))},
        {"deep before a syntax error", with(real, "\"governor\": null", "\"governor\": " + nested(200) + "x")},
    };
    for (const hostile &c : cases)
        both(c.text, c.name);
}

// Where the bounds fall inside a document simdjson may read whole: the
// values counted, and a string's bytes as written, escapes and all.
TEST_F(Parse, BoundsHoldAlikeInADocumentReadWhole)
{
    const std::string real = realdoc().dump();
    auto values = [&](size_t n) {
        std::string list = "[";
        for (size_t i = 0; i < n; i++)
            list += i ? ",0" : "0";
        return with(real, "\"governor\":null", "\"governor\":" + list + "]");
    };
    // The document's own values count 100 or so: the list that brings them
    // to the bound exactly, found through the stream alone, then one less
    // and one more through both.
    auto refused = [&](size_t n) {
        std::string text = values(n);
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return !readnodedocstreamed(path, "doc.json").error.empty();
    };
    size_t low = 500000 - 1000, high = 500001;  // taken, refused
    ASSERT_FALSE(refused(low));
    ASSERT_TRUE(refused(high));
    while (high - low > 1) {
        size_t mid = (low + high) / 2;
        (refused(mid) ? high : low) = mid;
    }
    EXPECT_EQ(both(values(low), "the values at the bound").rfind("error=\n", 0), 0u);
    EXPECT_NE(both(values(high), "one value past").find("more than 500000 values"), std::string::npos);
    // The same inside a container one level down, and the bound met in it.
    both(with(values(low), "\"governor\":[", "\"governor\":[["), "nested, at the bound");
    both(with(values(high), "\"governor\":[", "\"governor\":[[") + "", "nested, past");
    const size_t MIB = 1024 * 1024;
    std::string longstring = both(with(real, "\"governor\":null", "\"governor\":\"" + std::string(MIB + 1, 'a') + "\""),
                                  "string of 1 MiB and one");
    EXPECT_NE(longstring.find("a string longer than 1 MiB"), std::string::npos) << longstring.substr(0, 200);
    both(with(real, "\"governor\":null", "\"governor\":\"" + std::string(MIB, 'a') + "\""), "string of 1 MiB");
    // 1 MiB and more as written, less once unescaped.
    std::string escaped;
    while (escaped.size() <= MIB)
        escaped += "\\u0041";
    both(with(real, "\"governor\":null", "\"governor\":\"" + escaped + "\""), "escaped string");
    both(with(real, "\"governor\":null", "\"" + escaped + "\":1"), "escaped key");
    // Inside what the reader passes over, in a document past MAXVALUES bytes.
    both(with(real, "\"governor\":null", "\"governor\":[\"" + escaped + "\"]"), "escaped, in a list");
    both(with(real, "\"governor\":null", "\"governor\":{\"" + escaped + "\":1}"), "escaped key, in an object");
    both(with(real, "\"governor\":null", "\"governor\":[\"" + std::string(MIB + 1, 'a') + "\"]"), "long, in a list");
    both(with(real, "\"governor\":null", "\"governor\":\"" + escaped.substr(0, MIB - 2) + "\""), "escaped, under");
    // Larger than simdjson reads whole: the stream alone, both ways.
    both(with(real, "\"governor\":null", "\"governor\":\"" + std::string(5 * MIB, ' ') + "\""), "over 4 MiB");
}

// Random mutants of a real document, each a few bytes changed where JSON
// is most fragile: both readers must agree on every one.
TEST_F(Parse, MutantsOfARealDocumentAreReadAlike)
{
    const std::string real = realdoc().dump(1);
    const char SIGNIFICANT[] = "{}[]\",:-0123456789.eE+\\u \n";
    std::mt19937 random(36);
    size_t refused = 0, taken = 0;
    for (int i = 0; i < 3000; i++) {
        std::string text = real;
        int edits = 1 + (int)(random() % 3);
        for (int e = 0; e < edits; e++) {
            size_t at = random() % text.size();
            char ch = SIGNIFICANT[random() % (sizeof SIGNIFICANT - 1)];
            switch (random() % 3) {
            case 0:
                text[at] = ch;
                break;
            case 1:
                text.erase(at, 1);
                break;
            default:
                text.insert(at, 1, ch);
            }
        }
        std::string shown = both(text, "mutant " + std::to_string(i));
        (shown.rfind("error=\n", 0) == 0 ? taken : refused)++;
        if (HasFailure())
            break;
    }
    // The mutants reach both outcomes, so the agreement means something.
    EXPECT_GT(taken, 100u);
    EXPECT_GT(refused, 100u);
}
