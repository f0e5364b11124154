// Asks PAPI what it refuses, on the points the programs rely on, and prints
// one "question answer" line each. Built twice, against the real libpapi
// and against the stand-in; the suite requires the same answers from both.
#include <papi.h>

#include <cstdio>
#include <initializer_list>

static void say(const char *question, int answer) { printf("%s %d\n", question, answer); }

int main()
{
    int n = PAPI_num_components();
    // The components this machine's PAPI has, which the stand-in offers.
    printf("components %d:", n);
    for (int i = 0; i < n; i++) {
        const PAPI_component_info_t *info = PAPI_get_component_info(i);
        printf(" %s", info ? info->name : "NULL");
    }
    printf("\n");
    say("info(-1) is NULL", PAPI_get_component_info(-1) == NULL);
    say("info(n) is NULL", PAPI_get_component_info(n) == NULL);

    // Before the library is up.
    say("counters(0) before init", PAPI_num_cmp_hwctrs(0));
    int evset = PAPI_NULL;
    say("create before init", PAPI_create_eventset(&evset));
    say("query before init", PAPI_query_event(PAPI_TOT_CYC));
    say("disable(-1)", PAPI_disable_component(-1));
    say("disable(n)", PAPI_disable_component(n));
    say("init(next minor)", PAPI_library_init(PAPI_VER_CURRENT + 0x10000));
    say("init(6.0)", PAPI_library_init(PAPI_VERSION_NUMBER(6, 0, 0, 0)));
    say("init(7.0.0.1)", PAPI_library_init(PAPI_VERSION_NUMBER(7, 0, 0, 1)));
    say("counters(0) after a refused init", PAPI_num_cmp_hwctrs(0));

    say("init is current", PAPI_library_init(PAPI_VER_CURRENT) == PAPI_VER_CURRENT);
    say("disable(1) after init", PAPI_disable_component(1));
    say("counters(-1)", PAPI_num_cmp_hwctrs(-1));
    say("counters(n)", PAPI_num_cmp_hwctrs(n));

    for (int handle : {0, 7, -5}) {
        evset = handle;
        int r = PAPI_create_eventset(&evset);
        printf("create with handle %d: %d, handle kept %d\n", handle, r, evset == handle);
    }
    evset = PAPI_NULL;
    say("create with PAPI_NULL", PAPI_create_eventset(&evset));
    say("handle given", evset != PAPI_NULL);

    int other = evset + 1;
    int events[2] = {PAPI_TOT_CYC, PAPI_L3_TCM};
    long long values[2];
    say("add to another set", PAPI_add_events(other, events, 2));
    say("start another set", PAPI_start(other));
    say("read another set", PAPI_read(other, values));
    say("reset another set", PAPI_reset(other));
    return 0;
}
