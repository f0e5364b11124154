/*
 * Builds the fixed table of the three measurement programs: the lines each one reports, the
 * figures derived from them, the range each derived figure is judged against and the metric that
 * describes it. Static helpers assemble the entries, and programtable keeps them for the life of
 * the process. simulateddef makes an extended copy of an entry for simulated runs, and the
 * remaining functions look up names and keys, answering null or false for unknown ones. Figures
 * can be null throughout: get and ratio pass a missing value on, so a derivation from an absent
 * count gives null instead of a number.
 */
#include "catalogue/programs.h"

#include <cmath>

// colsweep: 20 passes over 1024 x 1024 elements.
static const double ELEMENTS = 20.0 * 1024 * 1024;
// Its rate line divides this many million operations by the seconds.
static const double MEGAFLOPS = 41.94304;

// a / b, null where either is missing or b is zero.
static figure ratio(figure a, figure b)
{
    // The zero test must follow the null tests, since *b may be read only when b holds a value.
    if (!a || !b || *b == 0)
        return std::nullopt;
    double r = *a / *b;
    // Finite inputs can still overflow when the divisor is tiny, and an infinite or NaN input
    // carries through the division; both become null here.
    if (!std::isfinite(r))
        return std::nullopt;
    return r;
}

static figure get(const figureset &f, const std::string &key)
{
    // find leaves the map untouched, and a key that is absent gives the same null as a key stored
    // with no value.
    auto it = f.find(key);
    return it == f.end() ? std::nullopt : it->second;
}

static range between(figure low, figure high) { return range{true, low, high}; }

// The model's range of a figure: the same on every machine, or none.
static std::function<range(const machine &)> always(figure low, figure high)
{
    // The bounds are captured by value because the returned function outlives this call and its
    // parameters.
    return [low, high](const machine &) { return between(low, high); };
}
static range unjudged(const machine &) { return range{}; }

// The metric of a count, and of a quantity in unit (the figure times scale).
static metricdef countmetric(const std::string &name, const std::string &help) { return {name, "", 1, help}; }
static metricdef unitmetric(const std::string &name, const std::string &unit, double scale, const std::string &help)
{
    // scale converts the figure as derived into the metric's unit: 4 ns per element with scale
    // 1e-9 is 4e-9 seconds.
    return {name, unit, scale, help};
}

// A derived figure, judged by the model's range expect, for the reason why.
static deriveddef derived(const std::string &key, const std::string &how,
                          std::function<figure(const figureset &)> compute, metricdef metric,
                          std::function<range(const machine &)> expect, const std::string &why, int slower = 0)
{
    // The initialiser is positional, so its order has to follow the members of deriveddef. The
    // function and metric arguments are taken by value and moved in, which spares a second copy.
    return {key, how, std::move(compute), std::move(expect), why, "", 0, slower, std::move(metric)};
}

// A derived figure that is a count over a fixed number, written in words.
static deriveddef percount(const std::string &key, const std::string &count, double n, const std::string &nwords,
                           metricdef metric, std::function<range(const machine &)> expect, const std::string &why)
{
    // n does the arithmetic and nwords only appears in the text, so the two must be kept equal by
    // hand. For l1_dcm the text reads "l1_dcm / 20,971,520". The slower argument is not passed, so
    // figures built here count as no speed.
    deriveddef d = derived(
        key, count + " / " + nwords, [count, n](const figureset &f) { return ratio(get(f, count), n); },
        std::move(metric), std::move(expect), why);
    // These record the same count and divisor that the lambda uses, so they can be read without
    // calling it.
    d.count = count;
    d.divisor = n;
    return d;
}

// An 8 MiB matrix stays in a last-level cache of at least this size.
static const double BIGCACHE = 16.0 * 1024 * 1024;

// The report labels repeat, in printing order, the text colsweep.cpp puts before each equals sign.
// ELEMENTS and MEGAFLOPS depend on that program's PASSES, ROWS and COLS, so a change to any of
// those has to be carried over here, including the number written in words.
static programdef colsweep()
{
    programdef p;
    p.name = "colsweep";
    // It measures the caches: one unit per last-level cache domain.
    p.unit = unitkind::cache;
    // Its rate gives back its seconds (the formats do so), hence the metric.
    p.report = {{"Total software flops", "flops", true,
                 countmetric("floating_point_operations",
                             "Floating-point operations of the program's workload, a fixed count it reports.")},
                {"L3 data cache misses", "l3_dcm", true,
                 countmetric("l3_data_cache_misses", "Level-3 data-cache misses counted in the window.")},
                {"MFlop/s", "mflops", false,
                 unitmetric("virtual", "seconds", 1,
                            "Virtual (CPU) seconds of the timed interval around the window.")},
                {"L1 data cache misses", "l1_dcm", true,
                 countmetric("l1_data_cache_misses", "Level-1 data-cache misses counted in the window.")}};
    p.figures = {"flops", "l3_dcm", "mflops", "l1_dcm"};
    p.derived = {
        percount("l1_dcm_per_element", "l1_dcm", ELEMENTS, "20,971,520",
                 countmetric("l1_data_cache_misses_per_element",
                             "Level-1 data-cache misses per matrix element swept."),
                 always(0.9, 2.5),
                 "column order over rows 8 KiB apart: each access is a new line, reused only after "
                 "1023 other lines, more than any level-1 cache holds; prefetches can add misses, "
                 "nothing can remove them"),
        percount("l3_dcm_per_element", "l3_dcm", ELEMENTS, "20,971,520",
                 countmetric("l3_data_cache_misses_per_element",
                             "Level-3 data-cache misses per matrix element swept."),
                 [](const machine &m) {
                     if (!m.llcbytes || *m.llcbytes < BIGCACHE)
                         return range{};
                     // Over 20,971,520 accesses 0.05 allows 1,048,576 misses. Loading the matrix
                     // once, 131,072 lines of 64 bytes, would come to 0.00625, so the bound leaves
                     // room for several reloads but not for one in every pass.
                     return between(0.0, 0.05);
                 },
                 "an 8 MiB matrix stays in a last-level cache of 16 MiB or more after its first "
                 "touch; judged only where sysfs gives such a cache"),
        // The model judges no time per element (it depends on the machine),
        // but a slow one in a throttled run is the throttling's.
        derived(
            "ns_per_element", "virtual seconds (from the rate line) / 20,971,520 x 10^9",
            [](const figureset &f) {
                // The program prints a rate and no time, so the time is recovered by dividing the
                // fixed operation count by it. A rate of 500 gives 0.08388608 seconds, and over
                // 20,971,520 elements that is 4 ns. A missing or zero rate makes seconds null, and
                // the second ratio passes that on.
                figure seconds = ratio(MEGAFLOPS, get(f, "mflops"));
                figure ns = ratio(seconds, ELEMENTS);
                return ns ? figure(*ns * 1e9) : std::nullopt;
            },
            unitmetric("time_per_element", "seconds", 1e-9, "Virtual seconds per matrix element swept."), unjudged,
            "not judged", 1),
    };
    return p;
}

// Both spin probes share this definition and differ only in name and loop side: 1000 gives 10^9
// iterations, 100 gives 10^6.
static programdef spin(const std::string &name, double side)
{
    double iterations = side * side * side;
    // The wording is chosen by name, not computed from side, so a probe of another size needs its
    // own case here.
    std::string cube = name == "spinprobe" ? "1000^3" : "100^3";
    programdef p;
    p.name = name;
    p.report = {{"Total CPU cycles", "cycles", true, countmetric("cycles", "CPU cycles counted in the window.")},
                {"Elapsed virtual seconds", "seconds", false,
                 unitmetric("virtual", "seconds", 1,
                            "Virtual (CPU) seconds of the timed interval around the window.")},
                {"L3 total cache misses", "l3_tcm", true,
                 countmetric("l3_cache_misses",
                             "Level-3 cache misses (data and instructions) counted in the window.")}};
    p.figures = {"cycles", "seconds", "l3_tcm"};
    p.derived = {
        percount("cycles_per_iteration", "cycles", iterations, cube,
                 countmetric("cycles_per_iteration", "CPU cycles per iteration of the empty loop."),
                 always(0.45, 3.0),
                 "add, compare, branch with one taken branch per iteration: one cycle on x86-64 "
                 "cores of the last decade, half on the newest"),
        derived(
            "ghz", "cycles / seconds / 10^9",
            [](const figureset &f) {
                // 3 x 10^9 cycles in 1 second give 3 GHz. If the elapsed time reads zero, ratio
                // returns null and there is no clock figure.
                figure hz = ratio(get(f, "cycles"), get(f, "seconds"));
                return hz ? figure(*hz / 1e9) : std::nullopt;
            },
            unitmetric("clock", "hertz", 1e9, "The clock the cycles and the virtual seconds give."),
            [](const machine &m) {
                double high = 7.0;
                // maxghz is read only after the test that it is present; without it the limit
                // stays at 7.0.
                if (m.maxghz && 1.05 * *m.maxghz < high)
                    high = 1.05 * *m.maxghz;
                return between(0.3, high);
            },
            "a clock outside 0.3 to 7 GHz, or above 1.05 x the CPU's maximum frequency where "
            "sysfs gives one, is a broken counter, a throttled node or a virtual machine's clock",
            -1),
        percount("l3_tcm_per_iteration", "l3_tcm", iterations, cube,
                 countmetric("l3_cache_misses_per_iteration",
                             "Level-3 cache misses per iteration of the empty loop."),
                 always(0.0, 0.001), "the empty loop touches no memory"),
    };
    // Kept apart from derived because the instruction count exists only in simulated runs;
    // simulateddef appends this list. At 100^3 iterations the upper bound of 3.05 leaves 50,000
    // instructions beyond the three per iteration.
    p.simderived = {
        percount("instructions_per_iteration", "instructions", iterations, cube,
                 countmetric("instructions_per_iteration",
                             "Instructions per iteration of the empty loop, from the cache simulator."),
                 always(3.0, 3.05),
                 "add, compare, branch: three instructions per iteration and a share of the outer "
                 "loops; fewer means iterations removed or folded, more means work in the loop"),
    };
    return p;
}

const std::vector<programdef> &programtable()
{
    // Built on the first call and constant afterwards, so pointers into it, such as those
    // findprogramdef and metricof return, stay valid until the process ends.
    static const std::vector<programdef> table = {colsweep(), spin("spinprobe", 1000),
                                                  spin("spinprobe-small", 100)};
    return table;
}

// The figure a simulated run adds, a count of the window's instructions.
static const char SIMINSTRUCTIONS[] = "instructions";
static const metricdef SIMINSTRUCTIONSMETRIC =
    countmetric("instructions", "Instructions in the window, from the cache simulator.");

programdef simulateddef(const programdef &p)
{
    // Works on a copy, so the shared table keeps describing the ordinary run. For colsweep
    // simderived is empty and only the instruction count is added.
    programdef s = p;
    s.figures.push_back(SIMINSTRUCTIONS);
    s.derived.insert(s.derived.end(), p.simderived.begin(), p.simderived.end());
    return s;
}

const programdef *findprogramdef(const std::string &name)
{
    for (const programdef &p : programtable())
        if (p.name == name)
            return &p;
    return nullptr;
}

bool iscount(const programdef &p, const std::string &key)
{
    // Tested first because no report line carries this key; it is added by simulateddef. A derived
    // figure's key matches nothing below and gives false.
    if (key == SIMINSTRUCTIONS)
        return true;
    for (const reportline &l : p.report)
        if (l.key == key)
            return l.count;
    return false;
}

const deriveddef *findderived(const programdef &p, const std::string &key)
{
    // Looping over pointers avoids copying the two lists. The result points into p, so it must not
    // be used after p is gone, which matters when p is a copy made by simulateddef.
    for (const std::vector<deriveddef> *list : {&p.derived, &p.simderived})
        for (const deriveddef &d : *list)
            if (d.key == key)
                return &d;
    return nullptr;
}

const metricdef *metricof(const std::string &key)
{
    if (key == SIMINSTRUCTIONS)
        return &SIMINSTRUCTIONSMETRIC;
    // The first match in table order wins. The spin probes share their keys, and since spin gives
    // both the same metrics it does not matter which one answers.
    for (const programdef &p : programtable()) {
        for (const reportline &l : p.report)
            if (l.key == key)
                return &l.metric;
        // findderived also searches simderived, so instructions_per_iteration is found here
        // without a simulated copy of the program.
        if (const deriveddef *d = findderived(p, key))
            return &d->metric;
    }
    return nullptr;
}
