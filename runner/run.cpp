#include "run.h"

#include "child.h"
#include "cli.h"
#include "formats.h"
#include "hints.h"
#include "machine.h"
#include "measure.h"
#include "options.h"
#include "progress.h"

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
    for (const std::string &name : o.programs) {
        const programdef *p = findprogramdef(name);
        r.programs.push_back(measure(*p, spec, m, facts, [&](int run) {
            progress(name + ": run " + std::to_string(run) + " of " + std::to_string(o.runs));
        }));
    }
    progressdone();

    std::string text = o.output == format::json  ? formatjson(r)
                       : o.output == format::csv ? formatcsv(r)
                                                 : formattable(r);
    if (!writeoutput(o.file, text, error)) {
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    return exitstatusof(r);
}
