// Counters held by another program: a start PAPI refuses with
// PAPI_ECNFLCT is counters_busy, tried once more, and its hint names what
// holds them. The runner sees a PMU in a mount namespace of the test's
// own (a cpu entry under a private /sys/bus/event_source/devices), and
// perfholder, a process of the test's, holds a software perf event.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

static const std::string BUSY = "PAPI failed to start counters: Event exists, but cannot be counted due to "
                                "hardware resource limits";

static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Busy : public testing::Test {
protected:
    std::string dir;
    pid_t holder = -1;
    int holderin = -1;

    void SetUp() override
    {
        if (system("unshare -m -p -f --mount-proc true 2>/dev/null") != 0)
            GTEST_SKIP() << "no mount and PID namespaces for this test here";
        char t[] = "/tmp/busytest.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override
    {
        stopholder();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // Starts perfholder, through a link named name where one is given,
    // and waits (at most 30 s) until it holds its event.
    void startholder(const std::string &name = "")
    {
        std::string path = PERFHOLDER;
        if (!name.empty()) {
            path = dir + "/" + name;
            ASSERT_EQ(symlink(PERFHOLDER, path.c_str()), 0);
        }
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(path.c_str(), "perfholder", (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        holderin = in[1];
        std::string said;
        char buf[64];
        alarm(30);
        ssize_t n;
        while (said.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
            said.append(buf, (size_t)n);
        alarm(0);
        close(out[0]);
        ASSERT_EQ(said, "ready\n") << "perfholder could not open its perf event";
    }
    void stopholder()
    {
        if (holder <= 0)
            return;
        close(holderin);
        kill(holder, SIGTERM);
        waitpid(holder, nullptr, 0);
        holder = -1;
    }

    // Runs command (papiprobes and its arguments, the stand-in's settings
    // first) in a mount namespace where Linux shows a PMU (pmu) or none,
    // and kernel.nmi_watchdog reads watchdog ("" leaves it as it is).
    // Standard output goes to dir/out; returns the exit status.
    // alone: in a PID namespace of its own too, with its own /proc, where
    // no process of another test or suite can be seen holding counters.
    int inside(const std::string &env, const std::string &args, bool pmu = true, const std::string &watchdog = "",
               bool alone = false)
    {
        std::string devices = "/sys/bus/event_source/devices";
        std::string setup = "mount --make-rprivate / && mount -t tmpfs none " + devices;
        if (pmu)
            setup += " && mkdir " + devices + "/cpu";
        if (!watchdog.empty()) {
            std::ofstream(dir + "/nmi_watchdog") << watchdog << "\n";
            setup += " && mount --bind " + dir + "/nmi_watchdog /proc/sys/kernel/nmi_watchdog";
        }
        std::string cmd = std::string(alone ? "unshare -m -p -f --mount-proc" : "unshare -m") + " sh -c '" + setup +
                          " && exec env LD_PRELOAD=" PAPISTUB_LIB " PAPISTUB_RUNFILE=" + dir + "/runs " + env +
                          " " PAPIPROBES " " + args + "' >" + dir + "/out 2>" + dir + "/err";
        std::filesystem::remove(dir + "/runs");
        int status = system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int started() { return std::atoi(slurp(dir + "/runs").c_str()); }
};

static const std::string SPINOK = "PAPISTUB_CLOCK=0,500 PAPISTUB_COUNTS=1000000,10";

// Each start's refusal and what the runner makes of it, in every format
// that gives a failure's reason; the programs started count the retry.
TEST_F(Busy, ReasonRetryAndDrain)
{
    struct busycase {
        const char *name;
        std::string env;
        bool pmu;
        int status, starts;
        std::string reason;  // the JSON's, null for none
        std::string drain;   // the drain reason's start
    };
    const std::vector<busycase> cases = {
        {"start refused", "PAPISTUB_START=-8", true, 1, 2, "counters_busy", "papiprobes: busy spinprobe-small: " + BUSY},
        {"add refused", "PAPISTUB_ADD=-8", true, 1, 2, "counters_busy", "papiprobes: busy spinprobe-small: " + BUSY},
        {"free on the retry", "PAPISTUB_PERRUN_START=\"-8|0\" " + SPINOK, true, 0, 2, "", ""},
        // No PMU at all: the same text is no sign of a holder.
        {"no pmu", "PAPISTUB_START=-8", false, 1, 1, "no_pmu", "papiprobes: nopmu spinprobe-small: " + BUSY},
        {"other refusal", "PAPISTUB_START=-7", true, 1, 1, "start_failed", "papiprobes: fail spinprobe-small: "},
    };
    for (const busycase &c : cases) {
        int status = inside(c.env, "run -n 1 -f json --drain-reason " + dir + "/reason spinprobe-small", c.pmu);
        EXPECT_EQ(status, c.status) << c.name << ": " << slurp(dir + "/err");
        EXPECT_EQ(started(), c.starts) << c.name;
        json doc = json::parse(slurp(dir + "/out"), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << c.name << ": " << slurp(dir + "/out");
        const json &failure = doc["programs"][0]["failure"];
        if (c.reason.empty()) {
            EXPECT_TRUE(failure.is_null()) << c.name << ": " << failure;
            EXPECT_EQ(doc["programs"][0]["runs_completed"], 1) << c.name;
        } else {
            EXPECT_EQ(failure["reason"], c.reason) << c.name;
        }
        std::string reason = slurp(dir + "/reason");
        EXPECT_EQ(reason.compare(0, c.drain.size(), c.drain), 0) << c.name << ": " << reason;
        EXPECT_EQ(reason.empty(), c.drain.empty()) << c.name << ": " << reason;
    }
    // The metrics name the reason, for the node and for a unit.
    EXPECT_EQ(inside("PAPISTUB_START=-8", "run -n 1 -f prom -c each colsweep"), 1);
    std::string prom = slurp(dir + "/out");
    EXPECT_NE(prom.find("papiprobes_failure_reason{program=\"colsweep\",reason=\"counters_busy\"} 1\n"),
              std::string::npos) << prom;
    EXPECT_NE(prom.find("papiprobes_unit_failure_reason{program=\"colsweep\",reason=\"counters_busy\",cpu=\""),
              std::string::npos) << prom;
}

// A fault of the node's own is named before counters held elsewhere: a
// crash drains, whatever the other program found.
TEST_F(Busy, ANodesOwnFaultComesFirst)
{
    EXPECT_EQ(inside("PAPISTUB_PERRUN_START=\"-8|-8|0\" PAPISTUB_PERRUN_SIGNAL=\"0|0|11\"",
                     "run -n 1 -f json --drain-reason " + dir + "/reason spinprobe-small colsweep"),
              1);
    EXPECT_EQ(slurp(dir + "/reason"), "papiprobes: fail colsweep: killed by SIGSEGV\n");
}

// The hint names each process with a perf event open, by PID and command,
// and the NMI watchdog where it is on; with neither it says none is seen.
// papiprobes check names them too.
TEST_F(Busy, HintNamesTheHolders)
{
    startholder();
    std::string pid = "PID " + std::to_string(holder) + " (perfholder)";
    EXPECT_EQ(inside("PAPISTUB_START=-8", "run -n 1 spinprobe-small", true, "0"), 1);
    std::string table = slurp(dir + "/out");
    EXPECT_NE(table.find("hint: another program holds the hardware counters these events need: "), std::string::npos)
        << table;
    EXPECT_NE(table.find(pid), std::string::npos) << table;
    EXPECT_EQ(table.find("NMI watchdog"), std::string::npos) << table;

    EXPECT_EQ(inside("PAPISTUB_START=-8", "run -n 1 -f json spinprobe-small", true, "1"), 1);
    std::string hint = json::parse(slurp(dir + "/out"))["programs"][0]["failure"]["hint"];
    // The watchdog first, then the processes; another suite's holders may
    // stand between it and ours.
    size_t watchdog = hint.find("the NMI watchdog (kernel.nmi_watchdog = 1), PID ");
    EXPECT_NE(watchdog, std::string::npos) << hint;
    EXPECT_NE(hint.find(pid, watchdog == std::string::npos ? 0 : watchdog), std::string::npos) << hint;
    EXPECT_NE(hint.find("sudo sysctl kernel.nmi_watchdog=0"), std::string::npos) << hint;

    EXPECT_EQ(inside("PAPISTUB_START=-8", "check spinprobe-small", true, "0"), 1);
    std::string check = slurp(dir + "/out");
    EXPECT_NE(check.find("spinprobe-small: cannot count: " + BUSY), std::string::npos) << check;
    EXPECT_NE(check.find("  hint: another program holds"), std::string::npos) << check;
    EXPECT_NE(check.find(pid), std::string::npos) << check;

    // A command's name is any user's to choose: what is not printable
    // ASCII comes out as '?'.
    stopholder();
    startholder("a\tb\x1b[2Jc");
    EXPECT_EQ(inside("PAPISTUB_START=-8", "run -n 1 spinprobe-small", true, "0"), 1);
    table = slurp(dir + "/out");
    EXPECT_NE(table.find("PID " + std::to_string(holder) + " (a?b?[2Jc)"), std::string::npos) << table;

    stopholder();
    EXPECT_EQ(inside("PAPISTUB_START=-8", "run -n 1 spinprobe-small", true, "0", true), 1);
    table = slurp(dir + "/out");
    EXPECT_EQ(table.find("perfholder"), std::string::npos) << table;
    EXPECT_NE(table.find("none holds them now: the NMI watchdog is off and no process has a perf event open"),
              std::string::npos) << table;
}

// A stop signal during the pause before the retry ends papiprobes as it
// ends a run: by that signal, with no output file, not even a temporary
// one, left behind.
TEST_F(Busy, AStopDuringThePauseLeavesNothing)
{
    std::filesystem::create_directories(dir + "/outdir");
    int status = inside("PAPISTUB_START=-8", "run -n 1 -o " + dir + "/outdir/out.txt spinprobe-small & p=$!; "
                        "sleep 0.25; kill -TERM $p; wait $p; echo status $?; true");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(dir + "/out"), "status 143\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/outdir"));
}
