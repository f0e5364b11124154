#include "commands/run.h"

#include "core/text.h"
#include "measure/child.h"
#include "commands/cli.h"
#include "core/status.h"
#include "commands/output.h"
#include "judge/drain.h"
#include "formats/formats.h"
#include "measure/hints.h"
#include "core/numbers.h"
#include "judge/references.h"
#include "judge/throttled.h"
#include "judge/verdict.h"
#include "machine/machine.h"
#include "measure/measure.h"
#include "commands/runoptions.h"
#include "measure/progress.h"
#include "measure/simulated.h"
#include "machine/topology.h"
#include "machine/caches.h"
#include "machine/affinity.h"
#include "machine/provenance.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

// What the command holds from one step to the next.
struct runstate {
    runoptions o;
    std::vector<int> allowed;  // the CPUs this process may run on
    std::string reffile;
    std::optional<referenceset> refs;
    runresults r;
    machine m;
    countingfacts facts;
    measurespec spec;
    simspec sim;
    std::optional<std::vector<cpuplace>> places;  // -c each and -c LIST: the node's topology
    outputfile out, reason;
};

// The references, read before any run: a file given that cannot be used
// is a mistake to mend first, not after minutes of runs.
static int readrunreferences(runstate &s)
{
    s.reffile = s.o.references.value_or("");
    struct stat st;
    if (!s.o.references && stat(DEFAULT_REFERENCES, &st) == 0)
        s.reffile = DEFAULT_REFERENCES;
    if (s.reffile.empty() || s.reffile == "none")
        return EXIT_OK;
    result<referenceset> read = readreferences(s.reffile);
    if (!read)
        return fail(read.failure());
    s.refs = std::move(*read);
    return EXIT_OK;
}

// The machine the runs are judged by, and the facts of counting on it.
static void readrunmachine(runstate &s)
{
    s.r.version = PROBES_VERSION;
    s.r.host = shorthost();
    s.r.cpumodel = cpumodel();
    if (s.o.cpus == cpumode::pinned)
        s.r.pinnedcpu = s.o.cpu;
    s.m = readmachine(s.o.cpu);
    // Not pinned, a run may land on any CPU: its clock is bounded by the
    // highest of theirs.
    if (s.o.cpus == cpumode::pinned && !s.o.cpu)
        for (int cpu : s.allowed)
            if (std::optional<double> g = readmaxghz(cpu); g && (!s.m.maxghz || *g > *s.m.maxghz))
                s.m.maxghz = g;
    s.facts = readcountingfacts();
    s.spec.runs = s.o.runs;
    s.spec.cpu = s.o.cpu;
    s.spec.timeout = s.o.timeout;
}

// --simulate: the geometry simulated, valgrind, and the PAPI it preloads.
static int setupsimulation(runstate &s)
{
    result<geometry> g = simgeometry(s.o.caches, SYSFS_CACHES);
    if (!g)
        return usageerror(*findcommand("run"), g.failure().message);
    std::optional<std::string> valgrind = findonpath("valgrind");
    if (!valgrind)
        return fail(EXIT_FAILED, "--simulate needs valgrind: apt-get install valgrind");
    std::optional<std::string> lib = findsimlib(exefolder().value_or(""));
    if (!lib)
        return fail(EXIT_FAILED, "--simulate needs libpapisim.so in lib/papiprobes beside papiprobes' folder, and it "
                                 "is not there");
    s.sim = simspec{*valgrind, *lib, *g};
    s.spec.sim = &s.sim;
    // The model judges the cache simulated, not the machine's.
    s.m.llcbytes = (double)g->ll.size;
    s.r.caches = *g;
    return EXIT_OK;
}

// The units p runs on with -c each or -c LIST.
static std::vector<cpuplace> unitsof(runstate &s, const programdef &p)
{
    std::vector<cpuplace> units = s.o.cpus == cpumode::each ? eachunits(*s.places, s.allowed, p.unit)
                                                            : listunits(*s.places, s.o.cpulist);
    // Simulated counts are the same on every CPU: one unit says it all.
    if (s.o.simulate && units.size() > 1) {
        units.resize(1);
        s.r.unitsnote = "simulated runs give the same counts on every CPU: one unit run, CPU " +
                        std::to_string(units[0].cpu);
    }
    return units;
}

// -c each and -c LIST: each program's units, from the node's topology.
static int readunits(runstate &s)
{
    result<std::vector<cpuplace>> read = readtopology();
    if (!read && s.o.cpus == cpumode::each)
        return fail(within("-c each: ", read.failure()));
    // A list runs without one, each CPU on its own.
    s.places = read ? std::move(*read) : std::vector<cpuplace>();
    s.r.cpus = s.o.cpus == cpumode::each ? "each" : cpulisttext(s.o.cpulist);
    if (s.o.cpus != cpumode::each)
        return EXIT_OK;
    std::vector<int> mine;
    for (const cpuplace &c : *s.places)
        if (std::find(s.allowed.begin(), s.allowed.end(), c.cpu) != s.allowed.end())
            mine.push_back(c.cpu);
    if (mine.size() < s.places->size()) {
        s.r.eachcpus = mine;
        s.r.topologycpus = s.places->size();
    }
    for (const std::string &name : s.o.programs)
        if (unitsof(s, *findprogramdef(name)).empty())
            return fail(EXIT_FAILED, "-c each: none of the CPUs this process may run on (" +
                                         cpulisttext(s.allowed) + ") is in the node's topology");
    return EXIT_OK;
}

// The output, and the drain reason's file, opened before the runs.
static int openrunoutputs(runstate &s)
{
    std::optional<error> e = openoutput(s.o.file, s.out);
    if (!e && !s.o.reasonfile.empty())
        e = openoutput(s.o.reasonfile, s.reason);
    if (e) {
        dropoutput(s.out);
        return fail(*e);
    }
    // A stop signal during a run leaves no temporary file behind.
    s.spec.onstop = [&s] {
        dropoutput(s.out);
        dropoutput(s.reason);
    };
    return EXIT_OK;
}

// Every program's runs, pinned or on its units, with their progress.
static void measureprograms(runstate &s)
{
    std::string current;
    int runno = 0;
    const measurespec &spec = s.spec;
    // Only a terminal shows the seconds going by; nothing else is woken.
    if (s.o.simulate && isatty(STDERR_FILENO))
        // The line says the command's time, from its start, not the run's.
        s.spec.tick = [&](double) {
            progress(current + ": run " + std::to_string(runno) + " of " + std::to_string(spec.runs) +
                     ", simulating");
        };
    auto machineof = [&s](int cpu) {
        machine um = readmachine(cpu);
        if (s.o.simulate)
            um.llcbytes = s.m.llcbytes;
        return um;
    };
    for (const std::string &name : s.o.programs) {
        current = name;
        const programdef *p = findprogramdef(name);
        programdef def = s.o.simulate ? simulateddef(*p) : *p;
        if (s.o.cpus != cpumode::pinned) {
            s.r.programs.push_back(
                measureunits(def, spec, unitsof(s, def), machineof, s.facts, [&](int run, size_t atonce) {
                    runno = run;
                    progress(name + ": run " + std::to_string(run) + " of " + std::to_string(spec.runs) + " on " +
                             plural(atonce, "CPU", "CPUs at once"));
                }));
            continue;
        }
        s.r.programs.push_back(measure(def, spec, s.m, s.facts, [&](int run) {
            runno = run;
            progress(name + ": run " + std::to_string(run) + " of " + std::to_string(spec.runs));
        }));
    }
    progressdone();
    s.spec.tick = nullptr;
}

// The results in the format asked for, and the drain reason, written.
static int writeresults(runstate &s)
{
    const format f = s.o.output;
    std::string text = f == format::json   ? formatjson(s.r)
                       : f == format::csv  ? formatcsv(s.r)
                       : f == format::html ? formathtml(s.r)
                       : f == format::prom ? formatprom(s.r)
                                           : formattable(s.r);
    std::string why = drainreason(s.r);
    std::optional<error> e = writeoutput(s.out, text);
    if (!e && !s.o.reasonfile.empty())
        e = writeoutput(s.reason, why.empty() ? "" : why + "\n");
    if (e) {
        dropoutput(s.reason);
        return fail(*e);
    }
    return exitstatusof(s.r);
}

int runcommand(int argc, char **argv)
{
    runstate s;
    s.allowed = allowedcpus();
    std::string error;
    if (!parserunoptions(argc, argv, s.allowed, s.o, error))
        return usageerror(*findcommand("run"), error);
    if (s.o.help) {
        help(stdout, *findcommand("run"));
        return EXIT_OK;
    }
    int status = readrunreferences(s);
    if (status != EXIT_OK)
        return status;
    readrunmachine(s);
    if (s.o.simulate && (status = setupsimulation(s)) != EXIT_OK)
        return status;
    if (s.o.cpus != cpumode::pinned && (status = readunits(s)) != EXIT_OK)
        return status;
    if ((status = openrunoutputs(s)) != EXIT_OK)
        return status;
    measureprograms(s);
    s.r.made = readprovenance(s.o.cpu);
    if (s.refs)
        applyreferences(s.r, *s.refs, s.reffile);
    judgethrottled(s.r);
    return writeresults(s);
}
