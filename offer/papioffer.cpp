// papiprobes-offer PROGRAM (papioffer in the tests): asks the PAPI it runs
// against what PROGRAM would get from it, taking the program's own steps in
// the program's order, and says which outcome that gives (the report's
// lines are in offer.h). papiprobes check runs it for each program.
// Linked to the real libpapi; it makes only calls the stand-in has too,
// so the suite can also run it with the stand-in preloaded.
#include "measure/offer.h"

#include <papi.h>

#include <cstdio>
#include <cstring>
#include <string>

static std::string said;
// Whether the steps asked for the cycle event already.
static bool askedcycles;

static void say(const std::string &line)
{
    said += line + "\n";
    printf("%s\n", line.c_str());
}

// A result and PAPI's text for it, as the programs write it.
static std::string resulttext(int code)
{
    if (code == PAPI_OK)
        return "0";
    const char *text = PAPI_strerror(code);
    if (text == NULL || text[0] == '\0')
        return std::to_string(code) + " PAPI result code " + std::to_string(code) + ", which has no error text";
    return std::to_string(code) + " " + text;
}

struct event {
    int code;
    const char *name;
};

// The steps up to the first that fails, as the program takes them.
static void steps(const event events[2], bool asksforcycles)
{
    // The CPU component alone: every other one disabled before the library
    // comes up. Without perf_event the first component is asked instead.
    int n = PAPI_num_components();
    int cpu = -1;
    for (int i = 0; i < n; i++) {
        const PAPI_component_info_t *info = PAPI_get_component_info(i);
        if (info != NULL && strcmp(info->name, "perf_event") == 0 && cpu < 0)
            cpu = i;
    }
    for (int i = 0; cpu >= 0 && i < n; i++)
        if (i != cpu)
            PAPI_disable_component(i);
    int v = PAPI_library_init(PAPI_VER_CURRENT);
    if (v != PAPI_VER_CURRENT) {
        say("init failed " + std::to_string(v));
        return;
    }
    say("init ok");
    int counters = PAPI_num_cmp_hwctrs(cpu < 0 ? 0 : cpu);
    say("counters " + std::to_string(counters));
    if (counters <= 1)
        return;
    if (asksforcycles) {
        int q = PAPI_query_event(PAPI_TOT_CYC);
        askedcycles = true;
        say("query PAPI_TOT_CYC " + std::to_string(q));
        if (q != PAPI_OK)
            return;
    }
    int codes[2] = {events[0].code, events[1].code};
    int evset = PAPI_NULL;
    int c = PAPI_create_eventset(&evset);
    if (c == PAPI_OK)
        c = PAPI_add_events(evset, codes, 2);
    if (c == PAPI_OK)
        c = PAPI_start(evset);
    say("start " + resulttext(c));
    if (c != PAPI_OK)
        return;
    long long values[2];
    c = PAPI_read(evset, values);
    if (c == PAPI_OK)
        c = PAPI_reset(evset);
    say("read " + resulttext(c));
}

int main(int argc, char **argv)
{
    static const event sweep[2] = {{PAPI_L1_DCM, "PAPI_L1_DCM"}, {PAPI_L3_DCM, "PAPI_L3_DCM"}};
    static const event spin[2] = {{PAPI_TOT_CYC, "PAPI_TOT_CYC"}, {PAPI_L3_TCM, "PAPI_L3_TCM"}};
    std::string program = argc == 2 ? argv[1] : "";
    bool isspin = program == "spinprobe" || program == "spinprobe-small";
    if (!isspin && program != "colsweep") {
        fprintf(stderr, "usage: papiprobes-offer colsweep|spinprobe|spinprobe-small\n");
        return 2;
    }
    const event *events = isspin ? spin : sweep;
    steps(events, isspin);
    // For the record: whether PAPI knows each of the program's events.
    for (int i = 0; i < 2; i++)
        if (!(askedcycles && events[i].code == PAPI_TOT_CYC))
            say(std::string("query ") + events[i].name + " " + std::to_string(PAPI_query_event(events[i].code)));
    std::optional<outcome> o = expectedoutcome(said, program);
    if (!o) {
        fprintf(stderr, "papiprobes-offer: no outcome follows from:\n%s", said.c_str());
        return 1;
    }
    say(o->report ? "expect report" : "expect " + o->err.substr(0, o->err.size() - 1));
    return 0;
}
