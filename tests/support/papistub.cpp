// A scripted stand-in for PAPI, loaded with LD_PRELOAD into the real
// programs so that every path of theirs can be run on any machine, with or
// without hardware counters.
//
// It defines the PAPI calls the programs make and, besides, rand() (to
// count the warm-up draws) and malloc() (to refuse one row allocation).
// Everything is scripted through the environment:
//
//   PAPISTUB_LOG        file that receives one line per call, in order
//   PAPISTUB_COMPONENTS "name,name,...": the compiled-in components, in index
//                       order (default this machine's PAPI 7.0: perf_event,
//                       perf_event_uncore,sde,rocm_smi,sysdetect)
//   PAPISTUB_INIT       result of PAPI_library_init when it is asked for
//                       PAPI_VER_CURRENT (default PAPI_VER_CURRENT)
//   PAPISTUB_COUNTERS   counters of the perf_event component (default 4)
//   PAPISTUB_CREATE     result of PAPI_create_eventset (default 0)
//   PAPISTUB_ADD        result of PAPI_add_events (default 0)
//   PAPISTUB_START      result of PAPI_start (default 0)
//   PAPISTUB_READ       result of PAPI_read (default 0)
//   PAPISTUB_RESET      result of PAPI_reset (default 0)
//   PAPISTUB_QUERY      result of PAPI_query_event (default 0)
//   PAPISTUB_COUNTS     "a,b": the two counts PAPI_read delivers (default 0,0)
//   PAPISTUB_CLOCK      "u0,u1,...": successive PAPI_get_virt_usec results in
//                       microseconds; the last one repeats (default 0)
//   PAPISTUB_FAILMALLOC k: refuse the k-th 8192-byte malloc, counting from 0
//   PAPISTUB_VERSION    what PAPI_get_opt(PAPI_LIB_VERSION) answers, a number
//                       (default PAPI_VERSION); not logged, as the runner
//                       asks it too
//
// Like PAPI 7, it refuses what the real library refuses, on the points the
// programs rely on (each seen on this machine's libpapi):
//   - PAPI_library_init with any version but PAPI_VER_CURRENT: PAPI_EINVAL;
//   - PAPI_disable_component once the library is up: PAPI_ENOINIT, and of a
//     component that does not exist: PAPI_ENOCMP;
//   - PAPI_num_cmp_hwctrs answers per component: 0 before the library is up
//     and for a disabled component, PAPI_ECMP for one that does not exist,
//     and each of the others its own count (perf_event_uncore 3, sde 40,
//     rocm_smi -1 as its start fails without a GPU, sysdetect 0);
//   - PAPI_create_eventset before the library is up: PAPI_ENOINIT, and with
//     a handle that is not PAPI_NULL: PAPI_EINVAL, the handle untouched;
//   - the event-set calls with a handle it did not create: PAPI_ENOEVST;
//   - PAPI_query_event before the library is up: PAPI_ENOEVNT.
// Scripted results apply only to calls that get this far.
//
// Log lines, one per event:
//   PAPI_num_components -> <result>
//   PAPI_get_component_info <cidx> -> <name>|NULL
//   PAPI_disable_component <cidx> -> <result>
//   PAPI_library_init <version> -> <result>
//   PAPI_num_cmp_hwctrs <cidx> -> <result>
//   PAPI_create_eventset <handle given> -> <result> <handle>
//   PAPI_add_events <handle> <code>,<code> <number> -> <result>
//   PAPI_start <handle> -> <result>
//   PAPI_read <handle> -> <result>
//   PAPI_reset <handle> -> <result>
//   PAPI_query_event <code> -> <result>
//   PAPI_strerror <code>
//   PAPI_get_virt_usec -> <usec>
//   PAPI_shutdown stdout <offset of standard output, or -1>
//   malloc 8192 <k> -> ok|null
//   rand <n>            the draws made since the previous line
//
// The counting window, from the end of a successful PAPI_start to the
// beginning of PAPI_read, is marked for callgrind (run it with
// --collect-atstart=no); outside valgrind the marks cost nothing.
//
// For programs run repeatedly (by papiprobes), set on the runner and so
// inherited by every program it starts; they act only in a process that
// links PAPI, not in the runner the stand-in is preloaded into as well:
//   PAPISTUB_RUNFILE    file holding a run counter: each process takes the
//                       next number k (0, 1, ...) from it
//   PAPISTUB_PERRUN_X   "v0|v1|...": in the process numbered k, PAPISTUB_X
//                       is set to vk before main (the last entry repeats),
//                       e.g. PAPISTUB_PERRUN_COUNTS=1,2|3,4 or
//                       PAPISTUB_PERRUN_READ=0|0|-3; needs PAPISTUB_RUNFILE
//   PAPISTUB_ONCPU_N_X  value: in a process running on CPU N, PAPISTUB_X is
//                       set to value before main, after the per-run
//                       settings, e.g. PAPISTUB_ONCPU_5_COUNTS=2000000,10 or
//                       PAPISTUB_ONCPU_3_READ=-3: one core off its siblings
//   PAPISTUB_SIGNAL     n: the process kills itself with signal n before main
//                       (0: does not)
//   PAPISTUB_HANG       1: the process sleeps before main until it is killed;
//                       2: it starts a child of its own first, that sleeps too
//   PAPISTUB_STRAY      text: one more line on standard output, after the report
//   PAPISTUB_AFFINITY   file that receives, per process, a line "affinity
//                       <cpus>" with the CPUs it may run on ("3" or "0,1,2")
//   PAPISTUB_BUMP       "file,file": before main, the number each file holds
//                       goes up by one, as a thermal throttle count does
//                       (with PAPISTUB_ONCPU_N_BUMP: on that CPU's runs)
#include <papi.h>
#include <valgrind/callgrind.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" void *__libc_malloc(size_t size);

static const int STUB_EVSET = 7;
static const int MAXCOMPONENTS = 8;
static const char DEFAULTCOMPONENTS[] = "perf_event,perf_event_uncore,sde,rocm_smi,sysdetect";

static int logfd = -1;
static bool libraryup;
static bool evsetmade;
static int ncomponents = -1;
static PAPI_component_info_t components[MAXCOMPONENTS];
static long pendingrand;
static long rowmallocs;
static int clockcalls;
static bool collecting;

// Reads an integer setting; def when unset.
static long long setting(const char *name, long long def)
{
    const char *s = getenv(name);
    if (s == NULL || *s == '\0')
        return def;
    return strtoll(s, NULL, 0);
}

// The idx-th entry of a comma-separated list, or its last one when the
// list is shorter; def when unset.
static long long listentry(const char *name, int idx, long long def)
{
    const char *s = getenv(name);
    if (s == NULL || *s == '\0')
        return def;
    long long v = def;
    for (int i = 0; i <= idx; i++) {
        char *end;
        v = strtoll(s, &end, 0);
        if (*end != ',')
            break;
        s = end + 1;
    }
    return v;
}

static void writelog(const char *line, size_t n)
{
    if (logfd < 0) {
        const char *path = getenv("PAPISTUB_LOG");
        if (path == NULL || *path == '\0')
            return;
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        // Keep clear of 0, 1 and 2, so a program run with a closed standard
        // stream does not find the log behind it.
        if (fd < 3) {
            int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = high;
        }
        logfd = fd;
    }
    if (logfd >= 0) {
        ssize_t w = write(logfd, line, n);
        (void)w;
    }
}

static void logline(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void logline(const char *fmt, ...)
{
    char buf[256];
    int saved = errno;
    if (pendingrand > 0) {
        int n = snprintf(buf, sizeof buf, "rand %ld\n", pendingrand);
        pendingrand = 0;
        writelog(buf, (size_t)n);
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if ((size_t)n > sizeof buf - 2)
        n = (int)sizeof buf - 2;
    buf[n++] = '\n';
    writelog(buf, (size_t)n);
    errno = saved;
}

// Draws still pending at exit are logged too.
__attribute__((destructor)) static void flushrand()
{
    if (pendingrand > 0) {
        char buf[64];
        int n = snprintf(buf, sizeof buf, "rand %ld\n", pendingrand);
        pendingrand = 0;
        writelog(buf, (size_t)n);
    }
}

// The component table, read from PAPISTUB_COMPONENTS on first use.
static void loadcomponents()
{
    if (ncomponents >= 0)
        return;
    const char *s = getenv("PAPISTUB_COMPONENTS");
    if (s == NULL || *s == '\0')
        s = DEFAULTCOMPONENTS;
    ncomponents = 0;
    while (*s != '\0' && ncomponents < MAXCOMPONENTS) {
        size_t n = strcspn(s, ",");
        PAPI_component_info_t &c = components[ncomponents++];
        snprintf(c.name, sizeof c.name, "%.*s", (int)n, s);
        s += n;
        if (*s == ',')
            s++;
    }
}

static bool validcomponent(int cidx)
{
    loadcomponents();
    return cidx >= 0 && cidx < ncomponents;
}

// Counters of an enabled component, once the library is up.
static int componentcounters(const char *name)
{
    if (strcmp(name, "perf_event") == 0)
        return (int)setting("PAPISTUB_COUNTERS", 4);
    if (strcmp(name, "perf_event_uncore") == 0)
        return 3;
    if (strcmp(name, "sde") == 0)
        return 40;
    if (strcmp(name, "rocm_smi") == 0)
        return -1;
    return 0;
}

// The event-set calls accept only the handle PAPI_create_eventset gave.
static int checkevset(int evset)
{
    return evsetmade && evset == STUB_EVSET ? PAPI_OK : PAPI_ENOEVST;
}

extern "C" {

int PAPI_num_components(void)
{
    loadcomponents();
    logline("PAPI_num_components -> %d", ncomponents);
    return ncomponents;
}

const PAPI_component_info_t *PAPI_get_component_info(int cidx)
{
    const PAPI_component_info_t *r = validcomponent(cidx) ? &components[cidx] : NULL;
    logline("PAPI_get_component_info %d -> %s", cidx, r ? r->name : "NULL");
    return r;
}

int PAPI_disable_component(int cidx)
{
    int r = PAPI_OK;
    if (!validcomponent(cidx))
        r = PAPI_ENOCMP;
    else if (libraryup)
        r = PAPI_ENOINIT;
    else
        components[cidx].disabled = 1;
    logline("PAPI_disable_component %d -> %d", cidx, r);
    return r;
}

int PAPI_library_init(int version)
{
    int r = PAPI_EINVAL;
    if (version == PAPI_VER_CURRENT)
        r = (int)setting("PAPISTUB_INIT", PAPI_VER_CURRENT);
    libraryup = r == PAPI_VER_CURRENT;
    logline("PAPI_library_init %d -> %d", version, r);
    return r;
}

int PAPI_num_cmp_hwctrs(int cidx)
{
    int r;
    if (!libraryup)
        r = 0;
    else if (!validcomponent(cidx))
        r = PAPI_ECMP;
    else if (components[cidx].disabled)
        r = 0;
    else
        r = componentcounters(components[cidx].name);
    logline("PAPI_num_cmp_hwctrs %d -> %d", cidx, r);
    return r;
}

int PAPI_create_eventset(int *evset)
{
    int given = evset ? *evset : PAPI_NULL;
    int r;
    if (!libraryup)
        r = PAPI_ENOINIT;
    else if (evset == NULL || *evset != PAPI_NULL)
        r = PAPI_EINVAL;
    else
        r = (int)setting("PAPISTUB_CREATE", PAPI_OK);
    if (r == PAPI_OK) {
        *evset = STUB_EVSET;
        evsetmade = true;
    }
    logline("PAPI_create_eventset %d -> %d %d", given, r, evset ? *evset : PAPI_NULL);
    return r;
}

int PAPI_add_events(int evset, int *events, int number)
{
    int r = checkevset(evset);
    if (r == PAPI_OK)
        r = (int)setting("PAPISTUB_ADD", PAPI_OK);
    char codes[128];
    size_t used = 0;
    codes[0] = '\0';
    for (int i = 0; i < number && i < 8; i++)
        used += (size_t)snprintf(codes + used, sizeof codes - used, "%s0x%08x", i ? "," : "",
                                 (unsigned)events[i]);
    logline("PAPI_add_events %d %s %d -> %d", evset, codes, number, r);
    return r;
}

int PAPI_start(int evset)
{
    int r = checkevset(evset);
    if (r == PAPI_OK)
        r = (int)setting("PAPISTUB_START", PAPI_OK);
    logline("PAPI_start %d -> %d", evset, r);
    if (r == PAPI_OK && !collecting) {
        // Last thing before returning into the window.
        collecting = true;
        CALLGRIND_TOGGLE_COLLECT;
    }
    return r;
}

int PAPI_read(int evset, long long *values)
{
    if (collecting) {
        // First thing once the window is left.
        CALLGRIND_TOGGLE_COLLECT;
        collecting = false;
    }
    int r = checkevset(evset);
    if (r == PAPI_OK)
        r = (int)setting("PAPISTUB_READ", PAPI_OK);
    if (r == PAPI_OK) {
        values[0] = listentry("PAPISTUB_COUNTS", 0, 0);
        values[1] = listentry("PAPISTUB_COUNTS", 1, 0);
    }
    logline("PAPI_read %d -> %d", evset, r);
    return r;
}

int PAPI_reset(int evset)
{
    int r = checkevset(evset);
    if (r == PAPI_OK)
        r = (int)setting("PAPISTUB_RESET", PAPI_OK);
    logline("PAPI_reset %d -> %d", evset, r);
    return r;
}

int PAPI_query_event(int code)
{
    int r = libraryup ? (int)setting("PAPISTUB_QUERY", PAPI_OK) : PAPI_ENOEVNT;
    logline("PAPI_query_event 0x%08x -> %d", (unsigned)code, r);
    return r;
}

// Texts of the few codes the tests use; like PAPI, no text (NULL) for a
// code it does not know, positive ones included.
char *PAPI_strerror(int code)
{
    logline("PAPI_strerror %d", code);
    switch (code) {
    case PAPI_EINVAL:
        return (char *)"Invalid argument";
    case PAPI_ESYS:
        return (char *)"A System/C library call failed";
    case PAPI_ENOEVNT:
        return (char *)"Event does not exist";
    case PAPI_ECNFLCT:
        return (char *)"Event exists, but cannot be counted due to hardware resource limits";
    case PAPI_ENOEVST:
        return (char *)"No such EventSet available";
    default:
        return NULL;
    }
}

// Only the library's version, which real PAPI gives before it is up; any
// other option is refused as the real one refuses it before then.
int PAPI_get_opt(int option, PAPI_option_t *)
{
    if (option == PAPI_LIB_VERSION)
        return (int)setting("PAPISTUB_VERSION", PAPI_VERSION);
    return libraryup ? PAPI_EINVAL : PAPI_ENOINIT;
}

long long PAPI_get_virt_usec(void)
{
    long long r = listentry("PAPISTUB_CLOCK", clockcalls++, 0);
    logline("PAPI_get_virt_usec -> %lld", r);
    return r;
}

// Also tells how far standard output had got, so a test can see that the
// shutdown came after the report was written.
void PAPI_shutdown(void)
{
    off_t written = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    logline("PAPI_shutdown stdout %lld", (long long)written);
}

int rand(void)
{
    // glibc's rand() draws from random()'s generator; keep its sequence.
    pendingrand++;
    return (int)random();
}

void *malloc(size_t size)
{
    if (size != 8192)
        return __libc_malloc(size);
    long k = rowmallocs++;
    if (k == setting("PAPISTUB_FAILMALLOC", -1)) {
        logline("malloc 8192 %ld -> null", k);
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_malloc(size);
    logline("malloc 8192 %ld -> %s", k, p ? "ok" : "null");
    return p;
}

} // extern "C"

// Repeated runs: per-run settings, a crash, a hang, a stray line and the
// CPUs a process may run on (see the header).
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>

// The next number from the run counter file, counting from 0; -1 without one.
static long nextrun()
{
    const char *path = getenv("PAPISTUB_RUNFILE");
    if (path == NULL || *path == '\0')
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    flock(fd, LOCK_EX);
    char buf[32] = "";
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long k = n > 0 ? strtol(buf, NULL, 10) : 0;
    int len = snprintf(buf, sizeof buf, "%ld\n", k + 1);
    if (ftruncate(fd, 0) == 0 && pwrite(fd, buf, (size_t)len, 0) != len)
        k = -1;
    close(fd);
    return k;
}

// PAPISTUB_PERRUN_X=v0|v1|... sets PAPISTUB_X to vk.
static void perrun(long k)
{
    std::string sets[64];
    int nsets = 0;
    for (char **e = environ; *e && nsets < 64; e++) {
        if (strncmp(*e, "PAPISTUB_PERRUN_", 16) != 0)
            continue;
        const char *eq = strchr(*e, '=');
        if (eq == NULL)
            continue;
        std::string name = "PAPISTUB_" + std::string(*e + 16, (size_t)(eq - (*e + 16)));
        std::string list = eq + 1, value;
        size_t pos = 0;
        for (long i = 0; i <= k; i++) {
            size_t bar = list.find('|', pos);
            value = list.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
            if (bar == std::string::npos)
                break;
            pos = bar + 1;
        }
        sets[nsets++] = name + "=" + value;
    }
    // Set after the walk, which setenv could disturb.
    for (int i = 0; i < nsets; i++) {
        size_t eq = sets[i].find('=');
        setenv(sets[i].substr(0, eq).c_str(), sets[i].substr(eq + 1).c_str(), 1);
    }
}

// PAPISTUB_ONCPU_N_X=value sets PAPISTUB_X where this process runs on CPU N.
static void oncpu()
{
    int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    std::string prefix = "PAPISTUB_ONCPU_" + std::to_string(cpu) + "_";
    std::string sets[64];
    int nsets = 0;
    for (char **e = environ; *e && nsets < 64; e++)
        if (strncmp(*e, prefix.c_str(), prefix.size()) == 0 && strchr(*e, '='))
            sets[nsets++] = "PAPISTUB_" + std::string(*e + prefix.size());
    for (int i = 0; i < nsets; i++) {
        size_t eq = sets[i].find('=');
        setenv(sets[i].substr(0, eq).c_str(), sets[i].substr(eq + 1).c_str(), 1);
    }
}

static void logaffinity()
{
    const char *path = getenv("PAPISTUB_AFFINITY");
    if (path == NULL || *path == '\0')
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    std::string line = "affinity ";
    bool first = true;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) {
            line += (first ? "" : ",") + std::to_string(i);
            first = false;
        }
    line += "\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        close(fd);
    }
}

// PAPISTUB_BUMP: each file's number plus one, written over it.
static void bump()
{
    const char *list = getenv("PAPISTUB_BUMP");
    if (list == NULL)
        return;
    std::string all = list;
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find(',', pos);
        std::string path = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? all.size() : end + 1;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[32] = "";
        ssize_t n = read(fd, buf, sizeof buf - 1);
        long v = n > 0 ? strtol(buf, NULL, 10) : 0;
        std::string text = std::to_string(v + 1) + "\n";
        if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0)
            perror("PAPISTUB_BUMP");
        close(fd);
    }
}

__attribute__((constructor)) static void startrun()
{
    // Only a probe has the real library behind the stand-in.
    if (dlsym(RTLD_NEXT, "PAPI_library_init") == NULL)
        return;
    long k = nextrun();
    if (k >= 0)
        perrun(k);
    oncpu();
    logaffinity();
    bump();
    int sig = (int)setting("PAPISTUB_SIGNAL", 0);
    if (sig > 0) {
        // A crash, but no core file left behind.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    long hang = setting("PAPISTUB_HANG", 0);
    if (hang == 2)
        fork();
    if (hang == 1 || hang == 2)
        for (;;)
            pause();
}

__attribute__((destructor)) static void strayline()
{
    if (dlsym(RTLD_NEXT, "PAPI_library_init") == NULL)
        return;
    const char *text = getenv("PAPISTUB_STRAY");
    if (text != NULL && *text != '\0') {
        // Through stdio, so it comes after the report in the stream.
        fputs(text, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
}
