// papiprobes run -f prom: the metric names, one per quantity in its base
// unit; the failure reasons, a fixed set; and every exposition as promtool,
// Prometheus' own checker, reads it, hostile values included.
#include "formats/formats.h"
#include "judge/unitfaults.h"
#include "measure/hints.h"
#include "catalogue/programs.h"
#include "core/results.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// What promtool check metrics says of text, and its exit status.
struct promtoolresult {
    int status = -1;
    std::string said;
};

static promtoolresult promtoolcheck(const std::string &text)
{
    char path[] = "/tmp/promtest.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    promtoolresult r;
    std::string command = std::string(PROMTOOL) + " check metrics <" + path + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        r.said.append(buf, n);
    int status = p ? pclose(p) : -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    unlink(path);
    return r;
}

static programresult colsweepresult()
{
    programresult ok;
    ok.program = "colsweep";
    ok.requested = ok.completed = 2;
    stats flops, mflops;
    flops.values = {41943040, 41943040};
    flops.median = 41943040;
    // 0.5 s and 0.25 s: the seconds are taken run by run, then their median.
    mflops.values = {83.886080, 167.772160};
    mflops.median = 125.82912;
    ok.figures = {{"flops", flops}, {"mflops", mflops}, {"l1_dcm", stats{}}};
    derivedresult l1, l3, ns;
    l1.median = 3.25;
    l1.low = 0.9;
    l1.high = 2.5;
    l1.judged = verdict::outside;
    l3.median = 1e-07;
    l3.low = 0;
    l3.high = 0.05;
    l3.judged = verdict::expected;
    ns.median = 17.5;
    ok.derived = {{"l1_dcm_per_element", l1}, {"l3_dcm_per_element", l3}, {"ns_per_element", ns}};
    return ok;
}

// The whole exposition: a family per quantity, the programs as a label,
// bounds and verdicts beside them, null medians and unjudged verdicts left
// out; a failure by its reason, never by its message.
TEST(Prom, ExpositionOfARun)
{
    runresults r;
    r.version = "1.2.3";
    r.host = "n1";
    r.cpumodel = "Intel(R) Xeon(R) \"Gold\" 6130";
    r.made.papiversion = "7.0.1.0";
    programresult spin;
    spin.program = "spinprobe-small";
    spin.requested = spin.completed = 2;
    stats cycles, seconds;
    cycles.values = {1000000, 1000000};
    cycles.median = 1000000;
    seconds.values = {0.0005, 0.0005};
    seconds.median = 0.0005;
    spin.figures = {{"cycles", cycles}, {"seconds", seconds}};
    derivedresult ghz;
    ghz.median = 2;
    ghz.low = 0.3;
    ghz.high = 7;
    ghz.judged = verdict::expected;
    spin.derived = {{"ghz", ghz}};
    programresult bad;
    bad.program = "spinprobe";
    bad.requested = 2;
    bad.failed = failure{1, 1, std::nullopt, "said \"no\" \\ twice\nand left \xff", std::nullopt, std::nullopt, "start_failed"};
    r.programs = {colsweepresult(), spin, bad};
    EXPECT_EQ(formatprom(r, 1797000000.25),
              "# HELP papiprobes_floating_point_operations Floating-point operations of the program's workload, a fixed count it reports.\n"
              "# TYPE papiprobes_floating_point_operations gauge\n"
              "papiprobes_floating_point_operations{program=\"colsweep\"} 41943040\n"
              "# HELP papiprobes_virtual_seconds Virtual (CPU) seconds of the timed interval around the window.\n"
              "# TYPE papiprobes_virtual_seconds gauge\n"
              "papiprobes_virtual_seconds{program=\"colsweep\"} 0.375\n"
              "papiprobes_virtual_seconds{program=\"spinprobe-small\"} 0.0005\n"
              "# HELP papiprobes_l1_data_cache_misses_per_element Level-1 data-cache misses per matrix element swept.\n"
              "# TYPE papiprobes_l1_data_cache_misses_per_element gauge\n"
              "papiprobes_l1_data_cache_misses_per_element{program=\"colsweep\"} 3.25\n"
              "# HELP papiprobes_l3_data_cache_misses_per_element Level-3 data-cache misses per matrix element swept.\n"
              "# TYPE papiprobes_l3_data_cache_misses_per_element gauge\n"
              "papiprobes_l3_data_cache_misses_per_element{program=\"colsweep\"} 1e-07\n"
              "# HELP papiprobes_time_per_element_seconds Virtual seconds per matrix element swept.\n"
              "# TYPE papiprobes_time_per_element_seconds gauge\n"
              "papiprobes_time_per_element_seconds{program=\"colsweep\"} 1.75e-08\n"
              "# HELP papiprobes_cycles CPU cycles counted in the window.\n"
              "# TYPE papiprobes_cycles gauge\n"
              "papiprobes_cycles{program=\"spinprobe-small\"} 1000000\n"
              "# HELP papiprobes_clock_hertz The clock the cycles and the virtual seconds give.\n"
              "# TYPE papiprobes_clock_hertz gauge\n"
              "papiprobes_clock_hertz{program=\"spinprobe-small\"} 2000000000\n"
              "# HELP papiprobes_l1_data_cache_misses_per_element_range_low Lower bound of the range of papiprobes_l1_data_cache_misses_per_element when it is judged.\n"
              "# TYPE papiprobes_l1_data_cache_misses_per_element_range_low gauge\n"
              "papiprobes_l1_data_cache_misses_per_element_range_low{program=\"colsweep\"} 0.9\n"
              "# HELP papiprobes_l1_data_cache_misses_per_element_range_high Upper bound of the range of papiprobes_l1_data_cache_misses_per_element when it is judged.\n"
              "# TYPE papiprobes_l1_data_cache_misses_per_element_range_high gauge\n"
              "papiprobes_l1_data_cache_misses_per_element_range_high{program=\"colsweep\"} 2.5\n"
              "# HELP papiprobes_l3_data_cache_misses_per_element_range_low Lower bound of the range of papiprobes_l3_data_cache_misses_per_element when it is judged.\n"
              "# TYPE papiprobes_l3_data_cache_misses_per_element_range_low gauge\n"
              "papiprobes_l3_data_cache_misses_per_element_range_low{program=\"colsweep\"} 0\n"
              "# HELP papiprobes_l3_data_cache_misses_per_element_range_high Upper bound of the range of papiprobes_l3_data_cache_misses_per_element when it is judged.\n"
              "# TYPE papiprobes_l3_data_cache_misses_per_element_range_high gauge\n"
              "papiprobes_l3_data_cache_misses_per_element_range_high{program=\"colsweep\"} 0.05\n"
              "# HELP papiprobes_clock_range_low_hertz Lower bound of the range of papiprobes_clock_hertz when it is judged.\n"
              "# TYPE papiprobes_clock_range_low_hertz gauge\n"
              "papiprobes_clock_range_low_hertz{program=\"spinprobe-small\"} 300000000\n"
              "# HELP papiprobes_clock_range_high_hertz Upper bound of the range of papiprobes_clock_hertz when it is judged.\n"
              "# TYPE papiprobes_clock_range_high_hertz gauge\n"
              "papiprobes_clock_range_high_hertz{program=\"spinprobe-small\"} 7000000000\n"
              "# HELP papiprobes_figure_outside 1 when the median of a judged derived figure is outside its range, else 0.\n"
              "# TYPE papiprobes_figure_outside gauge\n"
              "papiprobes_figure_outside{program=\"colsweep\",figure=\"l1_dcm_per_element\"} 1\n"
              "papiprobes_figure_outside{program=\"colsweep\",figure=\"l3_dcm_per_element\"} 0\n"
              "papiprobes_figure_outside{program=\"spinprobe-small\",figure=\"ghz\"} 0\n"
              "# HELP papiprobes_failed 1 when a run of the program failed, else 0.\n"
              "# TYPE papiprobes_failed gauge\n"
              "papiprobes_failed{program=\"colsweep\"} 0\n"
              "papiprobes_failed{program=\"spinprobe-small\"} 0\n"
              "papiprobes_failed{program=\"spinprobe\"} 1\n"
              "# HELP papiprobes_failure_reason 1 for a program that failed, with why, one word of a fixed set.\n"
              "# TYPE papiprobes_failure_reason gauge\n"
              "papiprobes_failure_reason{program=\"spinprobe\",reason=\"start_failed\"} 1\n"
              "# HELP papiprobes_runs_completed Runs of the program that completed.\n"
              "# TYPE papiprobes_runs_completed gauge\n"
              "papiprobes_runs_completed{program=\"colsweep\"} 2\n"
              "papiprobes_runs_completed{program=\"spinprobe-small\"} 2\n"
              "papiprobes_runs_completed{program=\"spinprobe\"} 0\n"
              "# HELP papiprobes_count_divisor The fixed number a derived figure divides its count by (elements swept, loop iterations); the figure's counting noise is (3 sqrt(median x divisor) + 1) / divisor.\n"
              "# TYPE papiprobes_count_divisor gauge\n"
              "papiprobes_count_divisor{program=\"colsweep\",figure=\"l1_dcm_per_element\"} 20971520\n"
              "papiprobes_count_divisor{program=\"colsweep\",figure=\"l3_dcm_per_element\"} 20971520\n"
              "papiprobes_count_divisor{program=\"spinprobe-small\",figure=\"cycles_per_iteration\"} 1000000\n"
              "papiprobes_count_divisor{program=\"spinprobe-small\",figure=\"l3_tcm_per_iteration\"} 1000000\n"
              "papiprobes_count_divisor{program=\"spinprobe\",figure=\"cycles_per_iteration\"} 1000000000\n"
              "papiprobes_count_divisor{program=\"spinprobe\",figure=\"l3_tcm_per_iteration\"} 1000000000\n"
              "# HELP papiprobes_throttled 1 when a CPU's thermal throttle counts rose during the program's runs, else 0.\n"
              "# TYPE papiprobes_throttled gauge\n"
              "papiprobes_throttled{program=\"colsweep\"} 0\n"
              "papiprobes_throttled{program=\"spinprobe-small\"} 0\n"
              "papiprobes_throttled{program=\"spinprobe\"} 0\n"
              "# HELP papiprobes_simulated 1 when the figures come from a cache simulator, not from counters.\n"
              "# TYPE papiprobes_simulated gauge\n"
              "papiprobes_simulated 0\n"
              "# HELP papiprobes_build_info The papiprobes that wrote the metrics and the PAPI it found; always 1.\n"
              "# TYPE papiprobes_build_info gauge\n"
              "papiprobes_build_info{version=\"1.2.3\",papi_version=\"7.0.1.0\"} 1\n"
              "# HELP papiprobes_node_info The node's CPU model, for joins; always 1.\n"
              "# TYPE papiprobes_node_info gauge\n"
              "papiprobes_node_info{cpu_model=\"Intel(R) Xeon(R) \\\"Gold\\\" 6130\"} 1\n"
              "# HELP papiprobes_verdict The run's verdict, one of pass, outside, outlier, failed, unmeasured; always 1.\n"
              "# TYPE papiprobes_verdict gauge\n"
              "papiprobes_verdict{verdict=\"failed\"} 1\n"
              "# HELP papiprobes_last_run_timestamp_seconds When the runs ended, in seconds since the epoch.\n"
              "# TYPE papiprobes_last_run_timestamp_seconds gauge\n"
              "papiprobes_last_run_timestamp_seconds 1797000000.25\n");
}

// A unit's outlier series is written only where its kind's units were
// judged, 3 or more with a median: of 2 units neither is an outlier or not.
TEST(Prom, UnitOutlierOnlyWhereUnitsWereJudged)
{
    for (size_t n : {2u, 3u, 4u}) {
        runresults r;
        r.host = "n1";
        programresult spin;
        spin.program = "spinprobe-small";
        spin.requested = spin.completed = (long long)n;
        derivedresult ghz;
        ghz.median = 2;
        spin.derived = {{"ghz", ghz}};
        for (size_t i = 0; i < n; i++) {
            unitresult u;
            u.cpu = (int)i;
            u.result.program = spin.program;
            u.result.requested = u.result.completed = 1;
            u.result.derived = {{"ghz", ghz}};
            spin.units.push_back(u);
        }
        judgeunits(spin);
        r.programs = {spin};
        std::string text = formatprom(r, 1797000000);
        size_t series = 0;
        for (size_t at = 0; (at = text.find("\npapiprobes_unit_outlier{", at)) != std::string::npos; at++)
            series++;
        EXPECT_EQ(series, n < 3 ? 0 : n) << n << " units:\n" << text;
        EXPECT_NE(text.find("papiprobes_unit_clock_hertz{program=\"spinprobe-small\",cpu=\"1\"} 2000000000\n"),
                  std::string::npos)
            << n << " units: every unit's figure, judged or not";
    }
}

// Every figure and derived figure of every program, simulated ones
// included, has its metric; two keys share one only where they are one
// quantity (the seconds a spin probe reports and those colsweep's rate
// gives). Names are Prometheus' own form, with a base unit or none.
TEST(Prom, EveryFigureHasItsMetric)
{
    std::map<std::string, std::set<std::string>> keys;  // by metric
    const std::regex form("papiprobes_[a-z0-9_]+");
    for (const programdef &table : programtable())
        for (const programdef &p : {table, simulateddef(table)}) {
            std::vector<std::string> all = p.figures;
            for (const deriveddef &d : p.derived)
                all.push_back(d.key);
            for (const std::string &key : all) {
                std::optional<std::string> name = promname(key);
                ASSERT_TRUE(name) << p.name << " " << key << " has no metric";
                EXPECT_TRUE(std::regex_match(*name, form)) << *name;
                for (const char *unit : {"_ms", "_ns", "_ghz", "_mhz", "_percent", "_total"})
                    EXPECT_EQ(name->find(unit), std::string::npos) << *name << " holds " << unit;
                keys[*name].insert(key);
            }
        }
    for (const auto &[name, ks] : keys)
        if (name == "papiprobes_virtual_seconds") {
            EXPECT_EQ(ks, (std::set<std::string>{"mflops", "seconds"}));
        } else {
            EXPECT_EQ(ks.size(), 1u) << name << " holds " << ks.size() << " figures";
        }
    EXPECT_FALSE(promname("nosuchfigure"));
}

// A run with every program failing for its own reason, or each of its
// figures present with a range on both sides, read back by promtool as
// Prometheus reads it; labels that hold what others wrote (the CPU model,
// the version) hostile. promtool parses and lints: a clash of families, a
// bad escape, a unit it does not like each fail the check.
TEST(Prom, PromtoolAcceptsEveryExposition)
{
    const std::string hostile[] = {
        "plain",
        "quote \" backslash \\ line\nbreak",
        "\xff\xfe invalid \xc0\xaf UTF-8 \xed\xa0\x80",
        "} 1\nforged_metric 1\n# TYPE x counter",
        "bidi \xe2\x80\xae and nul-free controls \x01\x1b[31m",
        "",
    };
    for (const std::string &text : hostile) {
        runresults r;
        r.version = text;
        r.cpumodel = text;
        r.made.papiversion = text;
        r.caches = geometry{};
        for (const programdef &table : programtable()) {
            programdef p = simulateddef(table);
            programresult all;
            all.program = p.name;
            all.requested = all.completed = 3;
            for (const std::string &key : p.figures) {
                stats s;
                s.values = {1, 2, 3};
                s.median = 2;
                all.figures.push_back({key, s});
            }
            for (const deriveddef &d : p.derived) {
                derivedresult dr;
                dr.median = 2;
                dr.low = 1;
                dr.high = 3;
                dr.judged = verdict::expected;
                all.derived.push_back({d.key, dr});
            }
            r.programs.push_back(all);
            programresult failed = all;
            failed.program = text + p.name;
            failed.completed = 1;
            failed.failed = failure{2, 1, std::nullopt, text, text, std::nullopt, "exit_status"};
            r.programs.push_back(failed);
        }
        for (const char *reason : FAILUREREASONS) {
            programresult f;
            f.program = std::string("failing ") + reason;
            f.failed = failure{1, std::nullopt, std::nullopt, text, std::nullopt, std::nullopt, reason};
            r.programs.push_back(f);
        }
        std::string out = formatprom(r, 1797000000.25);
        promtoolresult check = promtoolcheck(out);
        EXPECT_EQ(check.status, 0) << check.said << "\n" << out;
        EXPECT_EQ(check.said, "");
        // Outside text stays inside its label: no line of its own.
        EXPECT_EQ(out.find("\nforged_metric"), std::string::npos);
    }
}

// The check above can fail: promtool refuses what breaks the format or
// its conventions.
TEST(Prom, PromtoolRefusesWhatIsWrong)
{
    const std::string bad[] = {
        "papiprobes_x{a=\"b} 1\n",
        "# HELP papiprobes_x_ms x\n# TYPE papiprobes_x_ms gauge\npapiprobes_x_ms 1\n",
        "# HELP papiprobes_x x\n# TYPE papiprobes_x counter\npapiprobes_x 1\n",
    };
    for (const std::string &text : bad)
        EXPECT_NE(promtoolcheck(text).status, 0) << text;
}

// Valid UTF-8 passes as it is; every byte of an invalid sequence (a stray
// continuation, an overlong form, a surrogate, a cut-off sequence, beyond
// U+10FFFF) becomes U+FFFD, so the collector never refuses the file.
TEST(Prom, LabelValuesAreValidUtf8)
{
    const std::string r = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\x80" "b", "a" + r + "b"},
        {"\xc0\xaf", r + r},
        {"\xed\xa0\x80", r + r + r},
        {"end\xe2\x82", "end" + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        // The last surrogate, and the bytes that lead no sequence at all.
        {"\xed\xbf\xbf", r + r + r},
        {"\xfc\x80\x80\x80 \xf8\x88\x80\x80\x80 \xff", r + r + r + r + " " + r + r + r + r + r + " " + r},
        {"tab\tcr\r", "tab\tcr\r"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(promlabel(in), out) << in;
}

// The programs' messages about counting name the step that failed, unless
// the machine keeps every step from counting: no PMU (whoever asks), or a
// perf_event_paranoid that forbids it. Other messages are no counting
// failure.
TEST(Prom, CountingReasons)
{
    countingfacts pmu{true, 2, false}, none{false, 2, true}, paranoid{true, 3, false}, root{true, 3, true};
    struct {
        const char *err;
        countingfacts facts;
        const char *reason;  // null: none
    } cases[] = {
        {"No hardware counters here, or PAPI not supported.\n", pmu, "no_counters"},
        {"No instruction counter? How lame.\n", pmu, "no_event"},
        {"PAPI failed to start counters: Event does not exist\n", pmu, "start_failed"},
        {"PAPI failed to read counters: A System/C library call failed\n", pmu, "read_failed"},
        {"libpfm: a line first\nPAPI failed to start counters: x\n", root, "start_failed"},
        {"PAPI failed to start counters: x\n", none, "no_pmu"},
        {"No hardware counters here, or PAPI not supported.\n", countingfacts{false, 2, false}, "no_pmu"},
        {"malloc failed\n", none, nullptr},
        {"No instruction counter? How lame.\n", paranoid, "not_permitted"},
        {"No instruction counter? How lame.\n", root, "no_event"},
        {"malloc failed\n", pmu, nullptr},
        {"said PAPI failed to start counters: x\n", pmu, nullptr},
        {"", none, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = countingreason(c.err, c.facts);
        EXPECT_STREQ(got, c.reason) << c.err;
        if (got) {
            EXPECT_NE(std::find(std::begin(FAILUREREASONS), std::end(FAILUREREASONS), std::string(got)),
                      std::end(FAILUREREASONS));
        }
    }
}

// The manual page names every metric and every reason, so that a new one
// cannot go unexplained.
TEST(Prom, ManualPageNamesEveryMetricAndReason)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/doc/papiprobes.1");
    std::stringstream page;
    page << in.rdbuf();
    // groff writes a hyphen as \- and an underscore as itself.
    std::string text = std::regex_replace(page.str(), std::regex(R"(\\[-&%])"), "");
    std::vector<std::string> names = {"papiprobes_figure_outside", "papiprobes_failed",
                                      "papiprobes_failure_reason", "papiprobes_runs_completed",
                                      "papiprobes_simulated",      "papiprobes_last_run_timestamp_seconds",
                                      "papiprobes_build_info",     "papiprobes_node_info",
                                      "papiprobes_verdict",        "papiprobes_throttled",
                                      "papiprobes_unit_throttled", "papiprobes_unit_kind_info"};
    for (const programdef &table : programtable()) {
        programdef p = simulateddef(table);
        for (const std::string &key : p.figures)
            names.push_back(*promname(key));
        for (const deriveddef &d : p.derived)
            names.push_back(*promname(d.key));
    }
    for (const std::string &name : names)
        EXPECT_NE(text.find(name), std::string::npos) << "papiprobes.1 does not name " << name;
    for (const char *reason : FAILUREREASONS)
        EXPECT_NE(text.find(reason), std::string::npos) << "papiprobes.1 does not name " << reason;
}

static std::string readsource(const std::string &path)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shipped rules keep merge's outlier rule for every derived figure of
// counted runs (simulated ones are no node's hardware), and the node-off-
// group alert names each by its key; the dashboard draws each.
TEST(Prom, RulesAndDashboardCoverEveryDerivedFigure)
{
    std::string rules = readsource("cluster/prometheus/papiprobes-rules.yml");
    std::string alerts = readsource("cluster/prometheus/papiprobes-alerts.yml");
    std::string dashboard = readsource("cluster/grafana/papiprobes.json");
    ASSERT_FALSE(rules.empty());
    ASSERT_FALSE(alerts.empty());
    ASSERT_FALSE(dashboard.empty());
    for (const programdef &p : programtable())
        for (const deriveddef &d : p.derived) {
            std::string name = *promname(d.key);
            for (const char *operation : {"median", "mad", "outlier_bound", "hosts"}) {
                std::string rule = "cpu_model_program:" + name + ":" + operation;
                EXPECT_NE(rules.find("- record: " + rule + "\n"), std::string::npos) << "no rule " << rule;
            }
            // A count's noise, from the divisor the nodes write; no other
            // figure has one.
            std::string noise = "- record: cpu_model_program:" + name + ":noise\n";
            EXPECT_EQ(rules.find(noise) != std::string::npos, !d.count.empty()) << noise;
            if (!d.count.empty()) {
                EXPECT_NE(rules.find("papiprobes_count_divisor{figure=\"" + d.key + "\"}"), std::string::npos)
                    << d.key;
            }
            EXPECT_NE(alerts.find("cpu_model_program:" + name + ":outlier_bound"), std::string::npos)
                << "the alerts do not judge " << name;
            EXPECT_NE(alerts.find("\"figure\", \"" + d.key + "\""), std::string::npos) << d.key;
            EXPECT_NE(dashboard.find("cpu_model_program:" + name + ":median"), std::string::npos)
                << "the dashboard does not draw " << name;
            // And each CPU's, against the median of its node's CPUs.
            std::string unit = "papiprobes_unit_" + name.substr(std::string("papiprobes_").size());
            EXPECT_NE(dashboard.find("quantile by (instance, job, program) (0.5, " + unit + "{"), std::string::npos)
                << "the dashboard does not draw " << unit << " against its siblings";
        }
}
