// Counter harness, realised on the low-level calls that PAPI 5, 6 and 7
// all provide (the classic high-level counter calls are gone since 6).
#include "harness.h"

#include <papi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const char NOCOUNTERS[] = "No hardware counters here, or PAPI not supported.\n";
static const char STARTFAILED[] = "PAPI failed to start counters: %s\n";
static const char READFAILED[] = "PAPI failed to read counters: %s\n";
static const char NOREPORT[] = "Could not write the report to standard output.\n";

float gettime()
{
    // Convert first, then divide, both in single precision.
    float usec = (float)PAPI_get_virt_usec();
    return usec / 1000000.0f;
}

// PAPI's component for the processor's own counters, the only one whose
// events the programs count.
static const char CPUCOMPONENT[] = "perf_event";

void checkcounters()
{
    // Every other compiled-in component would be started only to be
    // ignored, and some write to standard error when they find no device
    // (rocm_smi on a node without a GPU). Components can be disabled only
    // before the library comes up. A build without the CPU component is
    // left as it is, and its first component is asked for the counters.
    int ncomponents = PAPI_num_components();
    int cpu = -1;
    for (int i = 0; i < ncomponents && cpu < 0; i++) {
        const PAPI_component_info_t *info = PAPI_get_component_info(i);
        if (info != NULL && strcmp(info->name, CPUCOMPONENT) == 0)
            cpu = i;
    }
    if (cpu < 0)
        cpu = 0;
    else
        for (int i = 0; i < ncomponents; i++)
            if (i != cpu)
                // A component left running costs only time and noise, so a
                // refusal here is no failure.
                (void)PAPI_disable_component(i);

    // A library that does not come up offers no counters either.
    if (PAPI_library_init(PAPI_VER_CURRENT) != PAPI_VER_CURRENT)
        failwith(NOCOUNTERS);
    if (PAPI_num_cmp_hwctrs(cpu) <= 1)
        failwith(NOCOUNTERS);
}

void startcounters(int events[NEVENTS], int *evset)
{
    // Any result but PAPI_OK fails the start, positive ones included:
    // PAPI_add_events returns how many events it added when it stops short.
    // PAPI_create_eventset refuses a handle that is not PAPI_NULL.
    *evset = PAPI_NULL;
    int c = PAPI_create_eventset(evset);
    if (c != PAPI_OK)
        failwith(STARTFAILED, c);
    c = PAPI_add_events(*evset, events, NEVENTS);
    if (c != PAPI_OK)
        failwith(STARTFAILED, c);
    c = PAPI_start(*evset);
    if (c != PAPI_OK)
        failwith(STARTFAILED, c);
}

void readcounters(int evset, long long values[NEVENTS])
{
    // The read comes first so the window closes at once; the reset then
    // gives the counters-zeroed-and-running state after a read.
    int c = PAPI_read(evset, values);
    if (c != PAPI_OK)
        failwith(READFAILED, c);
    c = PAPI_reset(evset);
    if (c != PAPI_OK)
        failwith(READFAILED, c);
}

void checkreport()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        failwith(NOREPORT);
}

void failwith(const char *msg)
{
    // One unformatted write of exactly the message's bytes; its result
    // does not change the outcome.
    ssize_t n = write(STDERR_FILENO, msg, strlen(msg));
    (void)n;
    exit(1);
}

void failwith(const char *fmt, int code)
{
    // PAPI has no text for codes it does not know, positive ones included.
    char own[64];
    const char *text = PAPI_strerror(code);
    if (text == NULL || text[0] == '\0') {
        snprintf(own, sizeof own, "PAPI result code %d, which has no error text", code);
        text = own;
    }
    fprintf(stderr, fmt, text);
    exit(1);
}
