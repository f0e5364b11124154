/*
 * Carries out the run command from its arguments to its exit status. Options, references, the
 * simulator's parts and the output file are all settled first, so that a mistake there ends the
 * command before any program is measured. Each program is then measured in turn into one
 * runresults, which is stamped with its provenance, compared with the references, formatted as a
 * single text and written. The callbacks given to measure share local variables of this function
 * by reference, so they are good only while it runs.
 */
#include "run.h"

#include "child.h"
#include "cli.h"
#include "formats/formats.h"
#include "hints.h"
#include "judge/references.h"
#include "machine.h"
#include "measure.h"
#include "options.h"
#include "progress.h"
#include "simulate/simulate.h"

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
        usage(stdout);
        return EXIT_OK;
    }

    // The references are read before any run: a file given that cannot be
    // used is a mistake to mend first, not after minutes of runs.
    std::string reffile = o.references.value_or("");
    struct stat st;
    // The default file is used only if it exists and no option was given. An explicit "none"
    // therefore skips references even where the default file is present.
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
    r.pinnedcpu = o.cpu;
    machine m = readmachine(o.cpu);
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
        // A pointer to the local sim, which is declared outside this block so that it lives
        // through the measuring loop. Without --simulate, spec.sim is not set here.
        spec.sim = &sim;
        // The model judges the cache simulated, not the machine's.
        m.llcbytes = (double)g->ll.size;
        r.caches = *g;
    }
    outputfile out;
    if (!openoutput(o.file, out, error)) {
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    // A stop signal during a run leaves no temporary file behind.
    spec.onstop = [&out] { dropoutput(out); };
    // Shared state of the two progress callbacks: the loop sets the name, the callback at each run
    // sets the number, and tick reads both.
    std::string current;
    int runno = 0;
    // Only a terminal shows the seconds going by; nothing else is woken.
    if (o.simulate && isatty(STDERR_FILENO))
        spec.tick = [&](double seconds) {
            progress(current + ": run " + std::to_string(runno) + " of " + std::to_string(spec.runs) +
                     ", simulating, " + std::to_string((long)seconds) + " s");
        };
    for (const std::string &name : o.programs) {
        current = name;
        const programdef *p = findprogramdef(name);
        // A copy, so the simulated additions never reach the shared table.
        programdef def = o.simulate ? simulateddef(*p) : *p;
        r.programs.push_back(measure(def, spec, m, facts, [&](int run) {
            runno = run;
            progress(name + ": run " + std::to_string(run) + " of " + std::to_string(spec.runs));
        }));
    }
    progressdone();
    // Read after the loop because the time it records stands for the end of the runs.
    r.made = readprovenance(o.cpu);
    if (refs)
        applyreferences(r, *refs, reffile);

    // One text holds all programs, so nothing is written until the last is measured; any format
    // not named here gives the table.
    std::string text = o.output == format::json   ? formatjson(r)
                       : o.output == format::csv  ? formatcsv(r)
                       : o.output == format::html ? formathtml(r)
                       : o.output == format::prom ? formatprom(r)
                                                  : formattable(r);
    if (!writeoutput(out, text, error)) {
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    // Reached only once the output is written: a failed write returns EXIT_FAILED whatever the
    // programs did.
    return exitstatusof(r);
}
