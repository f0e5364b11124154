// papiprobes' own PAPI for simulated runs, called as the programs call it:
// PAPI's rules for each call, and PAPI's texts for its results. Outside
// valgrind its switches of callgrind's collection do nothing.
#include <papi.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

// The library's calls. Each test loads its own copy, so no state carries over.
class Papisim : public testing::Test {
protected:
    // Stays null if SetUp stops before dlopen succeeds; gtest still runs TearDown after a fatal
    // failure there, which is why TearDown tests it.
    void *lib = nullptr;
    std::string copy;

    // These pointers are filled by SetUp and dangle once TearDown closes the library. dlsym gives
    // an untyped address, so the compiler can't check a signature here against the library's: each
    // must be kept in step with papi.h by hand.
    int (*num_components)();
    const PAPI_component_info_t *(*get_component_info)(int);
    int (*get_component_index)(const char *);
    int (*disable_component)(int);
    int (*disable_component_by_name)(const char *);
    int (*library_init)(int);
    int (*num_cmp_hwctrs)(int);
    int (*query_event)(int);
    int (*create_eventset)(int *);
    int (*add_events)(int, int *, int);
    int (*start)(int);
    int (*read)(int, long long *);
    int (*reset)(int);
    char *(*strerror)(int);
    long long (*get_virt_usec)();

    // A failed ASSERT returns from bind alone, so SetUp goes on to the other names and every
    // missing one is reported. The failure is still fatal, and gtest then skips the test's body,
    // so no null pointer is called.
    template <typename F> void bind(F &f, const char *name)
    {
        f = reinterpret_cast<F>(dlsym(lib, name));
        ASSERT_NE(f, nullptr) << name << " is not defined";
    }

    void SetUp() override
    {
        // mkstemp writes the chosen name over the X's, so this must be a writable array, and copy
        // can take the path only after the call.
        char tmpl[] = "/tmp/papisim_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        copy = tmpl;
        std::ifstream in(SIMLIB, std::ios::binary);
        // The output stream is a temporary: it is flushed and closed at the end of this statement,
        // so the file is complete when dlopen maps it.
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
        // dlopen hands back the library already loaded when given the same file again; a fresh
        // file gets its own globals. RTLD_NOW makes an unresolved symbol fail here rather than in
        // the middle of a test.
        lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        bind(num_components, "PAPI_num_components");
        bind(get_component_info, "PAPI_get_component_info");
        bind(get_component_index, "PAPI_get_component_index");
        bind(disable_component, "PAPI_disable_component");
        bind(disable_component_by_name, "PAPI_disable_component_by_name");
        bind(library_init, "PAPI_library_init");
        bind(num_cmp_hwctrs, "PAPI_num_cmp_hwctrs");
        bind(query_event, "PAPI_query_event");
        bind(create_eventset, "PAPI_create_eventset");
        bind(add_events, "PAPI_add_events");
        bind(start, "PAPI_start");
        bind(read, "PAPI_read");
        bind(reset, "PAPI_reset");
        bind(strerror, "PAPI_strerror");
        bind(get_virt_usec, "PAPI_get_virt_usec");
    }
    void TearDown() override
    {
        if (lib)
            dlclose(lib);
        unlink(copy.c_str());
    }

    // An event set with events added, after init.
    int evset(std::vector<int> events)
    {
        int h = PAPI_NULL;
        // EXPECT, not ASSERT: gtest's fatal assertions need a function returning void, and this
        // one returns the handle.
        EXPECT_EQ(create_eventset(&h), PAPI_OK);
        EXPECT_EQ(add_events(h, events.data(), (int)events.size()), PAPI_OK);
        return h;
    }
};

TEST_F(Papisim, OneComponentTheCpuOne)
{
    // Asked before the library comes up, as the harness asks.
    EXPECT_EQ(num_components(), 1);
    const PAPI_component_info_t *info = get_component_info(0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "perf_event");
    EXPECT_GE(info->num_cntrs, 2);
    EXPECT_EQ(info->disabled, 0);
    EXPECT_EQ(get_component_info(1), nullptr);
    EXPECT_EQ(get_component_index("perf_event"), 0);
    EXPECT_EQ(get_component_index("rocm_smi"), PAPI_ENOCMP);
    EXPECT_EQ(disable_component(1), PAPI_ENOCMP);
    EXPECT_EQ(disable_component_by_name("rocm_smi"), PAPI_ENOCMP);

    // On success the call returns the version it was given, not PAPI_OK.
    EXPECT_EQ(library_init(PAPI_VER_CURRENT), PAPI_VER_CURRENT);
    EXPECT_GE(num_cmp_hwctrs(0), 2);
    EXPECT_EQ(num_cmp_hwctrs(1), PAPI_ENOCMP);
    // Too late once the library is up.
    EXPECT_EQ(disable_component(0), PAPI_ENOINIT);
}

TEST_F(Papisim, DisabledCpuComponentOffersNothing)
{
    // Must come before library_init, after which disabling is refused. Init itself still succeeds
    // with the only component disabled; what changes is that there are no counters and a preset
    // otherwise offered is unknown.
    EXPECT_EQ(disable_component_by_name("perf_event"), PAPI_OK);
    EXPECT_NE(get_component_info(0)->disabled, 0);
    EXPECT_EQ(library_init(PAPI_VER_CURRENT), PAPI_VER_CURRENT);
    EXPECT_EQ(num_cmp_hwctrs(0), 0);
    EXPECT_EQ(query_event(PAPI_L1_DCM), PAPI_ENOEVNT);
}

TEST_F(Papisim, InitNeedsThisVersion)
{
    EXPECT_EQ(library_init(0x05070000), PAPI_EINVAL);
    int h = PAPI_NULL;
    // A refused init leaves the library down, so calls that need it answer PAPI_ENOINIT.
    EXPECT_EQ(create_eventset(&h), PAPI_ENOINIT);
    EXPECT_EQ(query_event(PAPI_L1_DCM), PAPI_ENOINIT);
}

TEST_F(Papisim, TheFourPresetsAndNoOther)
{
    ASSERT_EQ(library_init(PAPI_VER_CURRENT), PAPI_VER_CURRENT);
    for (int e : {PAPI_L1_DCM, PAPI_L3_DCM, PAPI_TOT_CYC, PAPI_L3_TCM})
        EXPECT_EQ(query_event(e), PAPI_OK) << std::hex << e;
    for (int e : {PAPI_TOT_INS, PAPI_L2_DCM, 0x40000000})
        EXPECT_EQ(query_event(e), PAPI_ENOEVNT) << std::hex << e;
    // All four at once: the simulator counts everything together.
    evset({PAPI_L1_DCM, PAPI_L3_DCM, PAPI_TOT_CYC, PAPI_L3_TCM});
}

TEST_F(Papisim, AddEventsAsPapiDoes)
{
    ASSERT_EQ(library_init(PAPI_VER_CURRENT), PAPI_VER_CURRENT);
    int h = 3;
    EXPECT_EQ(create_eventset(&h), PAPI_EINVAL) << "a handle must start as PAPI_NULL";
    h = PAPI_NULL;
    ASSERT_EQ(create_eventset(&h), PAPI_OK);
    int unknown[] = {PAPI_TOT_INS};
    EXPECT_EQ(add_events(h, unknown, 1), PAPI_ENOEVNT);
    // Stopping short, it says how many it added.
    int partly[] = {PAPI_TOT_CYC, PAPI_TOT_INS};
    // PAPI_TOT_CYC goes in before the unknown event stops the call, and it stays in the set. With
    // nothing added, as above, the result is the error code instead of a count.
    EXPECT_EQ(add_events(h, partly, 2), 1);
    int three[] = {PAPI_L1_DCM, PAPI_L3_DCM, PAPI_L3_TCM};
    // One event is already in, so these three bring the set to four.
    EXPECT_EQ(add_events(h, three, 3), PAPI_OK);
    int fifth[] = {PAPI_L1_DCM};
    // PAPI_L1_DCM is already in the set: adding it twice is a conflict.
    EXPECT_EQ(add_events(h, fifth, 1), PAPI_ECNFLCT);
    EXPECT_EQ(add_events(h + 1, fifth, 1), PAPI_ENOEVST);
    EXPECT_EQ(add_events(h, fifth, 0), PAPI_EINVAL);
}

TEST_F(Papisim, StartReadReset)
{
    ASSERT_EQ(library_init(PAPI_VER_CURRENT), PAPI_VER_CURRENT);
    int empty = PAPI_NULL;
    ASSERT_EQ(create_eventset(&empty), PAPI_OK);
    EXPECT_EQ(start(empty), PAPI_EINVAL);
    EXPECT_EQ(start(99), PAPI_ENOEVST);

    int h = evset({PAPI_TOT_CYC, PAPI_L3_TCM});
    EXPECT_EQ(start(h), PAPI_OK);
    EXPECT_EQ(start(h), PAPI_EISRUN);
    int more[] = {PAPI_L1_DCM};
    EXPECT_EQ(add_events(h, more, 1), PAPI_EISRUN);
    // The counts come from callgrind's profile; the read gives zeros.
    long long values[3] = {7, 7, 7};
    // The set has two events, so only the first two slots may be written; the third keeps its 7 to
    // show an overrun.
    EXPECT_EQ(read(h, values), PAPI_OK);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 0);
    EXPECT_EQ(values[2], 7) << "wrote past the set's events";
    EXPECT_EQ(read(99, values), PAPI_ENOEVST);
    // The set is still running here: a reset needs no stop first.
    EXPECT_EQ(reset(h), PAPI_OK);
    EXPECT_EQ(reset(99), PAPI_ENOEVST);
    // No clock of the program's own is simulated.
    EXPECT_EQ(get_virt_usec(), 0);
}

// The texts are the real library's, for every result the library gives.
TEST_F(Papisim, ErrorTextsArePapis)
{
    // Both libraries define the same names. RTLD_LOCAL and a lookup through each handle keep the
    // two apart.
    void *real = dlopen(PAPI_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(real, nullptr) << dlerror();
    auto realinit = reinterpret_cast<int (*)(int)>(dlsym(real, "PAPI_library_init"));
    auto realtext = reinterpret_cast<char *(*)(int)>(dlsym(real, "PAPI_strerror"));
    ASSERT_TRUE(realinit && realtext);
    // Real PAPI has its texts only once it is up.
    if (realinit(PAPI_VER_CURRENT) != PAPI_VER_CURRENT)
        GTEST_SKIP() << "the real PAPI does not come up here";
    for (int code : {PAPI_OK, PAPI_EINVAL, PAPI_ENOMEM, PAPI_ECMP, PAPI_ENOEVNT, PAPI_ECNFLCT, PAPI_EISRUN,
                     PAPI_ENOEVST, PAPI_ENOINIT, PAPI_ENOCMP}) {
        // EXPECT_STREQ takes two null pointers as equal, so this check keeps a text missing from
        // both libraries from passing. The simulated library is asked without library_init, so its
        // texts must not depend on it.
        ASSERT_NE(strerror(code), nullptr) << code;
        EXPECT_STREQ(strerror(code), realtext(code)) << code;
    }
    // PAPI's errors are negative, so a positive code has no text.
    EXPECT_EQ(strerror(5), nullptr);
}
