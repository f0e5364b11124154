#include "commands/check.h"

#include "measure/offer.h"
#include "measure/child.h"
#include "measure/hints.h"
#include "machine/machine.h"
#include "catalogue/programs.h"
#include "measure/simulated.h"

#include <algorithm>
#include <getopt.h>

// The helper that asks PAPI, linked to it as the programs are (the runner
// is not, so that merge works where no PAPI is installed).
static const char HELPER[] = "papiprobes-offer";

const std::vector<optiondoc> &checkoptiondocs()
{
    static const std::vector<optiondoc> docs = {
        {"help", 'h', true, nullptr, "show this help and exit"},
    };
    return docs;
}

// One program's answer: whether it can count, what the program would say
// where it cannot, how far its steps got, and the hint.
struct answer {
    std::string program;
    bool cancount = false;
    std::string message;  // the program's own line where it cannot count
    std::string words;
    std::optional<std::string> hint;
};

static answer ask(const std::string &helper, const std::string &program, const countingfacts &facts)
{
    answer a;
    a.program = program;
    childspec spec;
    spec.argv = {helper, program};
    spec.timeout = 60;
    childresult c = runchild(spec);
    std::optional<outcome> o;
    if (!c.spawnerror && !c.timedout && c.exitstatus && *c.exitstatus == 0)
        o = expectedoutcome(c.out, program);
    if (!o) {
        std::string why = c.spawnerror ? c.spawnerror->message
                          : c.timedout ? "no answer within 60 s"
                          : c.signal   ? "killed by " + signalname(*c.signal)
                                       : c.err.substr(0, c.err.find('\n'));
        a.message = std::string("cannot ask PAPI: ") + HELPER + ": " + why;
        return a;
    }
    a.cancount = o->report;
    a.message = o->err.substr(0, o->err.find('\n'));
    a.words = offerwords(c.out, program);
    if (!a.cancount) {
        // What holds the counters, where another program does.
        const char *why = countingreason(o->err, facts);
        std::optional<counterholders> holders;
        if (why && std::string(why) == "counters_busy")
            holders = readholders();
        a.hint = hintfor(o->err, facts, holders ? &*holders : nullptr);
    }
    return a;
}

int checkcommand(int argc, char **argv)
{
    static const std::vector<option> longopts = longoptions(checkoptiondocs());
    static const std::string shortopts = shortoptions(checkoptiondocs());
    opterr = 0;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
        if (opt == 'h') {
            help(stdout, checksynopsis(), checkoptiondocs(), "check");
            return EXIT_OK;
        }
        usageerror("check: unknown option " +
                   (optopt ? std::string("-") + (char)optopt : std::string(argv[optind - 1])));
        return EXIT_USAGE;
    }
    std::vector<std::string> programs;
    for (int i = optind; i < argc; i++) {
        if (!findprogramdef(argv[i])) {
            usageerror(std::string("check: unknown program '") + argv[i] +
                       "' (colsweep, spinprobe or spinprobe-small)");
            return EXIT_USAGE;
        }
        if (std::find(programs.begin(), programs.end(), argv[i]) == programs.end())
            programs.push_back(argv[i]);
    }
    if (programs.empty())
        for (const programdef &p : programtable())
            programs.push_back(p.name);

    std::optional<std::string> exedir = exefolder();
    std::optional<std::string> helper = exedir ? findinlib(*exedir, HELPER) : std::nullopt;
    if (!helper) {
        fprintf(stderr, "papiprobes: check needs %s in lib/papiprobes beside papiprobes' folder\n", HELPER);
        return EXIT_FAILED;
    }
    countingfacts facts = readcountingfacts();
    std::vector<answer> answers;
    for (const std::string &p : programs)
        answers.push_back(ask(*helper, p, facts));

    // A hint every program failed with is the machine's: said once.
    size_t cannot = 0;
    for (const answer &a : answers)
        cannot += !a.cancount;
    std::optional<std::string> shared = answers.size() > 1 ? answers.front().hint : std::nullopt;
    for (const answer &a : answers)
        if (a.hint != shared)
            shared.reset();
    std::string host = shorthost();
    std::optional<std::string> model = cpumodel();
    printf("papiprobes %s check on %s%s: what its PAPI offers each program\n", PROBES_VERSION, host.c_str(),
           model ? (" (" + *model + ")").c_str() : "");
    for (const answer &a : answers) {
        printf("\n%s: %s%s\n", a.program.c_str(), a.cancount ? "can count" : "cannot count: ", a.message.c_str());
        if (!a.words.empty())
            printf("  %s\n", a.words.c_str());
        if (a.hint && !shared)
            printf("  hint: %s\n", a.hint->c_str());
    }
    if (shared)
        printf("\nhint, for every program: %s\n", shared->c_str());
    if (cannot == 0)
        printf("\nverdict: every program can count\n");
    else
        printf("\nverdict: %zu of %zu programs cannot count: exit 1\n", cannot, answers.size());
    return cannot == 0 ? EXIT_OK : EXIT_FAILED;
}
