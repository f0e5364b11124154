#include "programs.h"

#include <cmath>

// colsweep: 20 passes over 1024 x 1024 elements.
static const double ELEMENTS = 20.0 * 1024 * 1024;
// Its rate line divides this many million operations by the seconds.
static const double MEGAFLOPS = 41.94304;
// A matrix of 8 MiB stays in a last-level cache of at least this size.
static const double BIGCACHE = 16.0 * 1024 * 1024;

// a / b, null where either is missing or b is zero.
static figure ratio(figure a, figure b)
{
    if (!a || !b || *b == 0)
        return std::nullopt;
    double r = *a / *b;
    if (!std::isfinite(r))
        return std::nullopt;
    return r;
}

static figure get(const figureset &f, const std::string &key)
{
    auto it = f.find(key);
    return it == f.end() ? std::nullopt : it->second;
}

static range between(figure low, figure high) { return range{true, low, high}; }

static programdef colsweep()
{
    programdef p;
    p.name = "colsweep";
    p.report = {{"Total software flops", "flops", true},
                {"L3 data cache misses", "l3_dcm", true},
                {"MFlop/s", "mflops"},
                {"L1 data cache misses", "l1_dcm", true}};
    p.figures = {"flops", "l3_dcm", "mflops", "l1_dcm"};
    p.derived = {
        {"l1_dcm_per_element", "l1_dcm / 20,971,520",
         [](const figureset &f) { return ratio(get(f, "l1_dcm"), ELEMENTS); },
         [](const machine &) { return between(0.9, 2.5); },
         "column order over rows 8 KiB apart: each access is a new line, reused only after "
         "1023 other lines, more than any level-1 cache holds; prefetches can add misses, "
         "nothing can remove them"},
        {"l3_dcm_per_element", "l3_dcm / 20,971,520",
         [](const figureset &f) { return ratio(get(f, "l3_dcm"), ELEMENTS); },
         [](const machine &m) {
             if (!m.llcbytes || *m.llcbytes < BIGCACHE)
                 return range{};
             return between(0.0, 0.05);
         },
         "an 8 MiB matrix stays in a last-level cache of 16 MiB or more after its first "
         "touch; judged only where sysfs gives such a cache"},
        {"ns_per_element", "virtual seconds (from the rate line) / 20,971,520 x 10^9",
         [](const figureset &f) {
             figure seconds = ratio(MEGAFLOPS, get(f, "mflops"));
             figure ns = ratio(seconds, ELEMENTS);
             return ns ? figure(*ns * 1e9) : std::nullopt;
         },
         [](const machine &) { return range{}; }, "not judged"},
    };
    return p;
}

static programdef spin(const std::string &name, double side)
{
    double iterations = side * side * side;
    std::string cube = name == "spinprobe" ? "1000^3" : "100^3";
    programdef p;
    p.name = name;
    p.report = {{"Total CPU cycles", "cycles", true},
                {"Elapsed virtual seconds", "seconds"},
                {"L3 total cache misses", "l3_tcm", true}};
    p.figures = {"cycles", "seconds", "l3_tcm"};
    p.derived = {
        {"cycles_per_iteration", "cycles / " + cube,
         [iterations](const figureset &f) { return ratio(get(f, "cycles"), iterations); },
         [](const machine &) { return between(0.45, 3.0); },
         "add, compare, branch with one taken branch per iteration: one cycle on x86-64 "
         "cores of the last decade, half on the newest"},
        {"ghz", "cycles / seconds / 10^9",
         [](const figureset &f) {
             figure hz = ratio(get(f, "cycles"), get(f, "seconds"));
             return hz ? figure(*hz / 1e9) : std::nullopt;
         },
         [](const machine &m) {
             double high = 7.0;
             if (m.maxghz && 1.05 * *m.maxghz < high)
                 high = 1.05 * *m.maxghz;
             return between(0.3, high);
         },
         "a clock outside 0.3 to 7 GHz, or above 1.05 x the CPU's maximum frequency where "
         "sysfs gives one, is a broken counter, a throttled node or a virtual machine's clock"},
        {"l3_tcm_per_iteration", "l3_tcm / " + cube,
         [iterations](const figureset &f) { return ratio(get(f, "l3_tcm"), iterations); },
         [](const machine &) { return between(0.0, 0.001); },
         "the empty loop touches no memory"},
    };
    p.simderived = {
        {"instructions_per_iteration", "instructions / " + cube,
         [iterations](const figureset &f) { return ratio(get(f, "instructions"), iterations); },
         [](const machine &) { return between(3.0, 3.05); },
         "add, compare, branch: three instructions per iteration and a share of the outer "
         "loops; fewer means iterations removed or folded, more means work in the loop"},
    };
    return p;
}

const std::vector<programdef> &programtable()
{
    static const std::vector<programdef> table = {colsweep(), spin("spinprobe", 1000),
                                                  spin("spinprobe-small", 100)};
    return table;
}

programdef simulateddef(const programdef &p)
{
    programdef s = p;
    s.figures.push_back("instructions");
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

verdict judge(const range &r, figure median)
{
    if (!r.judged || !median)
        return verdict::unjudged;
    if ((r.low && *median < *r.low) || (r.high && *median > *r.high))
        return verdict::outside;
    return verdict::expected;
}

const char *verdictname(verdict v)
{
    switch (v) {
    case verdict::expected:
        return "expected";
    case verdict::outside:
        return "outside";
    default:
        return "unjudged";
    }
}
