#include "commands/check.h"

#include "commands/cli.h"
#include "core/status.h"
#include "measure/offer.h"
#include "measure/child.h"
#include "measure/hints.h"
#include "machine/machine.h"
#include "measure/simulated.h"

#include <algorithm>

// The helper that asks PAPI, linked to it as the programs are (the runner
// is not, so that merge works where no PAPI is installed).
static const char HELPER[] = "papiprobes-offer";

const std::vector<optiondoc> &checkoptiondocs()
{
    static const std::vector<optiondoc> docs = {helpoption()};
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

// The programs named, each once, or every one; false with error set for
// one not in the catalogue.
static bool checkprograms(const std::vector<std::string> &names, std::vector<std::string> &programs,
                          std::string &error)
{
    for (const std::string &name : names) {
        if (!knownprogram(name, error))
            return false;
        if (std::find(programs.begin(), programs.end(), name) == programs.end())
            programs.push_back(name);
    }
    if (programs.empty())
        programs = everyprogram();
    return true;
}

int checkcommand(int argc, char **argv)
{
    const commanddef &c = *findcommand("check");
    sharedoptions none;  // check takes none of them
    std::vector<std::string> names, programs;
    std::string error;
    parsed p = parseoptions(argc, argv, c, none, nullptr, names, error);
    if (p == parsed::help) {
        help(stdout, c);
        return EXIT_OK;
    }
    if (p == parsed::bad || !checkprograms(names, programs, error))
        return usageerror(c, error);

    std::optional<std::string> exedir = exefolder();
    std::optional<std::string> helper = exedir ? findinlib(*exedir, HELPER) : std::nullopt;
    if (!helper)
        return fail(EXIT_FAILED, std::string("check needs ") + HELPER + " in lib/papiprobes beside papiprobes' folder");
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
