#include "catalogue/programs.h"

#include <cmath>

// colsweep: 20 passes over 1024 x 1024 elements.
static const double ELEMENTS = 20.0 * 1024 * 1024;
// Its rate line divides this many million operations by the seconds.
static const double MEGAFLOPS = 41.94304;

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

// A derived figure, judged by the model's range of its key.
static deriveddef derived(const std::string &key, const std::string &how,
                          std::function<figure(const figureset &)> compute)
{
    modelrange m = modelof(key);
    return {key, how, std::move(compute), m.expect, m.why, "", 0, m.slower};
}

// A derived figure that is a count over a fixed number, written in words.
static deriveddef percount(const std::string &key, const std::string &count, double n, const std::string &nwords)
{
    deriveddef d = derived(key, count + " / " + nwords, [count, n](const figureset &f) { return ratio(get(f, count), n); });
    d.count = count;
    d.divisor = n;
    return d;
}

// The model judges no time per element (it depends on the machine), but a
// slow one in a throttled run is the throttling's.
static deriveddef slowerwhenhigher(deriveddef d)
{
    d.slower = 1;
    return d;
}

static programdef colsweep()
{
    programdef p;
    p.name = "colsweep";
    // It measures the caches: one unit per last-level cache domain.
    p.unit = unitkind::cache;
    p.report = {{"Total software flops", "flops", true},
                {"L3 data cache misses", "l3_dcm", true},
                {"MFlop/s", "mflops"},
                {"L1 data cache misses", "l1_dcm", true}};
    p.figures = {"flops", "l3_dcm", "mflops", "l1_dcm"};
    p.derived = {
        percount("l1_dcm_per_element", "l1_dcm", ELEMENTS, "20,971,520"),
        percount("l3_dcm_per_element", "l3_dcm", ELEMENTS, "20,971,520"),
        slowerwhenhigher(derived("ns_per_element", "virtual seconds (from the rate line) / 20,971,520 x 10^9",
                                 [](const figureset &f) {
                                     figure seconds = ratio(MEGAFLOPS, get(f, "mflops"));
                                     figure ns = ratio(seconds, ELEMENTS);
                                     return ns ? figure(*ns * 1e9) : std::nullopt;
                                 })),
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
        percount("cycles_per_iteration", "cycles", iterations, cube),
        derived("ghz", "cycles / seconds / 10^9",
                [](const figureset &f) {
                    figure hz = ratio(get(f, "cycles"), get(f, "seconds"));
                    return hz ? figure(*hz / 1e9) : std::nullopt;
                }),
        percount("l3_tcm_per_iteration", "l3_tcm", iterations, cube),
    };
    p.simderived = {
        percount("instructions_per_iteration", "instructions", iterations, cube),
    };
    return p;
}

const std::vector<programdef> &programtable()
{
    static const std::vector<programdef> table = {colsweep(), spin("spinprobe", 1000),
                                                  spin("spinprobe-small", 100)};
    return table;
}

// The figure a simulated run adds, a count of the window's instructions.
static const char SIMINSTRUCTIONS[] = "instructions";

programdef simulateddef(const programdef &p)
{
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
    if (key == SIMINSTRUCTIONS)
        return true;
    for (const reportline &l : p.report)
        if (l.key == key)
            return l.count;
    return false;
}

const deriveddef *findderived(const programdef &p, const std::string &key)
{
    for (const std::vector<deriveddef> *list : {&p.derived, &p.simderived})
        for (const deriveddef &d : *list)
            if (d.key == key)
                return &d;
    return nullptr;
}
