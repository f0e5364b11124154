// papiprobes' own PAPI for simulated runs. `papiprobes run --simulate`
// preloads it into a program run under callgrind with collection off at
// the start; it switches collection on at the end of a successful start and
// off at the beginning of the read, so the simulated caches count the
// counting window and nothing else.
//
// It defines every PAPI call the programs make, so nothing of the real
// library runs: one component, "perf_event", with SIM_COUNTERS counters,
// and the four preset events the programs count. Callgrind counts no
// cycles, and the counts come from its profile, which the runner reads
// after the program has ended: the read gives zeros in their place, and the
// virtual clock stands still.
#include <papi.h>
#include <valgrind/callgrind.h>

#include <cstring>

// Counters on offer: every supported event can be counted at once.
static const int SIM_COUNTERS = 4;
// Event sets a process may create.
static const int SIM_EVSETS = 8;
static const int SIM_EVENTS[] = {PAPI_L1_DCM, PAPI_L3_DCM, PAPI_TOT_CYC, PAPI_L3_TCM};
static const char COMPONENT[] = "perf_event";

struct evset {
    bool used;
    bool running;
    int nevents;
    int events[SIM_COUNTERS];
};

static evset sets[SIM_EVSETS];
static bool initialised;
static bool disabled;
static bool collecting;
static PAPI_component_info_t info;

static bool supported(int code)
{
    for (int e : SIM_EVENTS)
        if (e == code)
            return true;
    return false;
}

// The event set behind a handle, or NULL.
static evset *lookup(int handle)
{
    if (handle < 0 || handle >= SIM_EVSETS || !sets[handle].used)
        return NULL;
    return &sets[handle];
}

extern "C" {

int PAPI_num_components(void)
{
    return 1;
}

const PAPI_component_info_t *PAPI_get_component_info(int cidx)
{
    if (cidx != 0)
        return NULL;
    strncpy(info.name, COMPONENT, sizeof info.name - 1);
    strncpy(info.short_name, "perf", sizeof info.short_name - 1);
    strncpy(info.description, "papiprobes simulated caches (callgrind)", sizeof info.description - 1);
    info.CmpIdx = 0;
    info.num_cntrs = SIM_COUNTERS;
    info.num_preset_events = (int)(sizeof SIM_EVENTS / sizeof SIM_EVENTS[0]);
    info.disabled = disabled ? PAPI_ECMP : PAPI_OK;
    strncpy(info.disabled_reason, disabled ? "Disabled by PAPI_disable_component" : "",
            sizeof info.disabled_reason - 1);
    info.initialized = initialised && !disabled;
    return &info;
}

int PAPI_get_component_index(const char *name)
{
    if (name != NULL && strcmp(name, COMPONENT) == 0)
        return 0;
    return PAPI_ENOCMP;
}

int PAPI_disable_component(int cidx)
{
    if (cidx != 0)
        return PAPI_ENOCMP;
    if (initialised)
        return PAPI_ENOINIT;
    disabled = true;
    return PAPI_OK;
}

int PAPI_disable_component_by_name(const char *name)
{
    int cidx = PAPI_get_component_index(name);
    if (cidx < 0)
        return cidx;
    return PAPI_disable_component(cidx);
}

int PAPI_library_init(int version)
{
    if (version != PAPI_VER_CURRENT)
        return PAPI_EINVAL;
    initialised = true;
    return PAPI_VER_CURRENT;
}

int PAPI_num_cmp_hwctrs(int cidx)
{
    if (cidx != 0)
        return PAPI_ENOCMP;
    return disabled || !initialised ? 0 : SIM_COUNTERS;
}

int PAPI_query_event(int code)
{
    if (!initialised)
        return PAPI_ENOINIT;
    return !disabled && supported(code) ? PAPI_OK : PAPI_ENOEVNT;
}

int PAPI_create_eventset(int *handle)
{
    if (!initialised)
        return PAPI_ENOINIT;
    if (handle == NULL || *handle != PAPI_NULL)
        return PAPI_EINVAL;
    for (int i = 0; i < SIM_EVSETS; i++)
        if (!sets[i].used) {
            sets[i] = evset{true, false, 0, {}};
            *handle = i;
            return PAPI_OK;
        }
    return PAPI_ENOMEM;
}

// Like PAPI, an add that stops short returns how many events it added.
int PAPI_add_events(int handle, int *events, int number)
{
    evset *s = lookup(handle);
    if (s == NULL)
        return PAPI_ENOEVST;
    if (events == NULL || number <= 0)
        return PAPI_EINVAL;
    if (s->running)
        return PAPI_EISRUN;
    for (int i = 0; i < number; i++) {
        int r = PAPI_OK;
        if (disabled || !supported(events[i]))
            r = PAPI_ENOEVNT;
        else if (s->nevents == SIM_COUNTERS)
            r = PAPI_ECNFLCT;
        if (r != PAPI_OK)
            return i > 0 ? i : r;
        s->events[s->nevents++] = events[i];
    }
    return PAPI_OK;
}

int PAPI_start(int handle)
{
    evset *s = lookup(handle);
    if (s == NULL)
        return PAPI_ENOEVST;
    if (s->running)
        return PAPI_EISRUN;
    if (s->nevents == 0)
        return PAPI_EINVAL;
    s->running = true;
    if (!collecting) {
        // Last thing before returning into the window.
        collecting = true;
        CALLGRIND_TOGGLE_COLLECT;
    }
    return PAPI_OK;
}

int PAPI_read(int handle, long long *values)
{
    if (collecting) {
        // First thing once the window is left.
        CALLGRIND_TOGGLE_COLLECT;
        collecting = false;
    }
    evset *s = lookup(handle);
    if (s == NULL)
        return PAPI_ENOEVST;
    if (values == NULL)
        return PAPI_EINVAL;
    for (int i = 0; i < s->nevents; i++)
        values[i] = 0;
    return PAPI_OK;
}

int PAPI_reset(int handle)
{
    return lookup(handle) == NULL ? PAPI_ENOEVST : PAPI_OK;
}

char *PAPI_strerror(int code)
{
    switch (code) {
    case PAPI_OK:
        return (char *)"No error";
    case PAPI_EINVAL:
        return (char *)"Invalid argument";
    case PAPI_ENOMEM:
        return (char *)"Insufficient memory";
    case PAPI_ECMP:
        return (char *)"Not supported by component";
    case PAPI_ENOEVNT:
        return (char *)"Event does not exist";
    case PAPI_ECNFLCT:
        return (char *)"Event exists, but cannot be counted due to hardware resource limits";
    case PAPI_EISRUN:
        return (char *)"EventSet is currently counting";
    case PAPI_ENOEVST:
        return (char *)"No such EventSet available";
    case PAPI_ENOINIT:
        return (char *)"PAPI hasn't been initialized yet";
    case PAPI_ENOCMP:
        return (char *)"Component Index isn't set";
    default:
        return NULL;
    }
}

// The simulator has no clock of the program's own; what valgrind's process
// spends is no measurement of it.
long long PAPI_get_virt_usec(void)
{
    return 0;
}

void PAPI_shutdown(void)
{
    for (evset &s : sets)
        s = evset{};
    initialised = false;
}

} // extern "C"
