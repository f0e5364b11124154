#include "commands/run.h"

#include "core/text.h"
#include "measure/child.h"
#include "commands/cli.h"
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


int runcommand(int argc, char **argv)
{
    runoptions o;
    std::string error;
    if (!parserunoptions(argc, argv, allowedcpus(), o, error)) {
        usageerror(error);
        return EXIT_USAGE;
    }
    if (o.help) {
        help(stdout, runsynopsis(), runoptiondocs(), "run");
        return EXIT_OK;
    }

    // The references are read before any run: a file given that cannot be
    // used is a mistake to mend first, not after minutes of runs.
    std::string reffile = o.references.value_or("");
    struct stat st;
    if (!o.references && stat(DEFAULT_REFERENCES, &st) == 0)
        reffile = DEFAULT_REFERENCES;
    std::optional<referenceset> refs;
    if (!reffile.empty() && reffile != "none") {
        refs = readreferences(reffile, error);
        if (!refs) {
            fprintf(stderr, "papiprobes: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }

    runresults r;
    r.version = PROBES_VERSION;
    r.host = shorthost();
    r.cpumodel = cpumodel();
    if (o.cpus == cpumode::pinned)
        r.pinnedcpu = o.cpu;
    machine m = readmachine(o.cpu);
    // Not pinned, a run may land on any CPU: its clock is bounded by the
    // highest of theirs.
    if (o.cpus == cpumode::pinned && !o.cpu)
        for (int cpu : allowedcpus())
            if (std::optional<double> g = readmaxghz(cpu); g && (!m.maxghz || *g > *m.maxghz))
                m.maxghz = g;
    countingfacts facts = readcountingfacts();
    measurespec spec;
    spec.runs = o.runs;
    spec.cpu = o.cpu;
    spec.timeout = o.timeout;
    simspec sim;
    if (o.simulate) {
        std::optional<geometry> g = simgeometry(o.caches, SYSFS_CACHES, error);
        if (!g) {
            usageerror(error);
            return EXIT_USAGE;
        }
        std::optional<std::string> valgrind = findonpath("valgrind");
        if (!valgrind) {
            fprintf(stderr, "papiprobes: --simulate needs valgrind: apt-get install valgrind\n");
            return EXIT_FAILED;
        }
        std::optional<std::string> lib = findsimlib(exefolder().value_or(""));
        if (!lib) {
            fprintf(stderr, "papiprobes: --simulate needs libpapisim.so in lib/papiprobes beside "
                            "papiprobes' folder, and it is not there\n");
            return EXIT_FAILED;
        }
        sim = simspec{*valgrind, *lib, *g};
        spec.sim = &sim;
        // The model judges the cache simulated, not the machine's.
        m.llcbytes = (double)g->ll.size;
        r.caches = *g;
    }
    // -c each and -c LIST: each program's units, from the node's topology.
    std::vector<int> allowed = allowedcpus();
    std::optional<std::vector<cpuplace>> places;
    if (o.cpus != cpumode::pinned) {
        places = readtopology(error);
        if (!places && o.cpus == cpumode::each) {
            fprintf(stderr, "papiprobes: -c each: %s\n", error.c_str());
            return EXIT_FAILED;
        }
        // A list runs without one, each CPU on its own.
        if (!places)
            places.emplace();
        r.cpus = o.cpus == cpumode::each ? "each" : cpulisttext(o.cpulist);
        if (o.cpus == cpumode::each) {
            std::vector<int> mine;
            for (const cpuplace &c : *places)
                if (std::find(allowed.begin(), allowed.end(), c.cpu) != allowed.end())
                    mine.push_back(c.cpu);
            if (mine.size() < places->size()) {
                r.eachcpus = mine;
                r.topologycpus = places->size();
            }
        }
    }
    auto unitsof = [&](const programdef &p) {
        std::vector<cpuplace> units = o.cpus == cpumode::each ? eachunits(*places, allowed, p.unit)
                                                              : listunits(*places, o.cpulist);
        // Simulated counts are the same on every CPU: one unit says it all.
        if (o.simulate && units.size() > 1) {
            units.resize(1);
            r.unitsnote = "simulated runs give the same counts on every CPU: one unit run, CPU " +
                          std::to_string(units[0].cpu);
        }
        return units;
    };
    if (o.cpus == cpumode::each)
        for (const std::string &name : o.programs)
            if (unitsof(*findprogramdef(name)).empty()) {
                fprintf(stderr, "papiprobes: -c each: none of the CPUs this process may run on (%s) is in "
                                "the node's topology\n", cpulisttext(allowed).c_str());
                return EXIT_FAILED;
            }
    auto machineof = [&](int cpu) {
        machine um = readmachine(cpu);
        if (o.simulate)
            um.llcbytes = m.llcbytes;
        return um;
    };

    outputfile out, reason;
    if (!openoutput(o.file, out, error) || (!o.reasonfile.empty() && !openoutput(o.reasonfile, reason, error))) {
        dropoutput(out);
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    // A stop signal during a run leaves no temporary file behind.
    spec.onstop = [&out, &reason] {
        dropoutput(out);
        dropoutput(reason);
    };
    std::string current;
    int runno = 0;
    // Only a terminal shows the seconds going by; nothing else is woken.
    if (o.simulate && isatty(STDERR_FILENO))
        // The line says the command's time, from its start, not the run's.
        spec.tick = [&](double) {
            progress(current + ": run " + std::to_string(runno) + " of " + std::to_string(spec.runs) +
                     ", simulating");
        };
    for (const std::string &name : o.programs) {
        current = name;
        const programdef *p = findprogramdef(name);
        programdef def = o.simulate ? simulateddef(*p) : *p;
        if (o.cpus != cpumode::pinned) {
            r.programs.push_back(measureunits(def, spec, unitsof(def), machineof, facts, [&](int run, size_t atonce) {
                runno = run;
                progress(name + ": run " + std::to_string(run) + " of " + std::to_string(spec.runs) + " on " +
                         plural(atonce, "CPU", "CPUs at once"));
            }));
            continue;
        }
        r.programs.push_back(measure(def, spec, m, facts, [&](int run) {
            runno = run;
            progress(name + ": run " + std::to_string(run) + " of " + std::to_string(spec.runs));
        }));
    }
    progressdone();
    r.made = readprovenance(o.cpu);
    if (refs)
        applyreferences(r, *refs, reffile);
    judgethrottled(r);

    std::string text = o.output == format::json   ? formatjson(r)
                       : o.output == format::csv  ? formatcsv(r)
                       : o.output == format::html ? formathtml(r)
                       : o.output == format::prom ? formatprom(r)
                                                  : formattable(r);
    std::string why = drainreason(r);
    if (!writeoutput(out, text, error) ||
        (!o.reasonfile.empty() && !writeoutput(reason, why.empty() ? "" : why + "\n", error))) {
        dropoutput(reason);
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    return exitstatusof(r);
}
