/*
 * Holds the table of programs that can be run: for each, the report labels to look for, the figure
 * keys they fill, and the formulas that derive further figures. The table is built once, on first
 * use, and lookups hand out pointers into it. A formula reads its inputs by key from one
 * figureset, and a missing input passes through as null instead of becoming a number. For a
 * simulated run, a copy of an entry is extended with what depends on the instruction count.
 */
#include "programs.h"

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
    // Two finite operands can still overflow, as 1e300 / 1e-300 does; the infinity becomes null
    // too.
    double r = *a / *b;
    if (!std::isfinite(r))
        return std::nullopt;
    return r;
}

static figure get(const figureset &f, const std::string &key)
{
    // A key that is absent and a key held with a null value look the same to the formulas.
    auto it = f.find(key);
    return it == f.end() ? std::nullopt : it->second;
}

// A derived figure, judged by the model's range of its key.
static deriveddef derived(const std::string &key, const std::string &how,
                          std::function<figure(const figureset &)> compute)
{
    modelrange m = modelof(key);
    return {key, how, std::move(compute), m.expect, m.why};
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
        derived("l1_dcm_per_element", "l1_dcm / 20,971,520",
                [](const figureset &f) { return ratio(get(f, "l1_dcm"), ELEMENTS); }),
        derived("l3_dcm_per_element", "l3_dcm / 20,971,520",
                [](const figureset &f) { return ratio(get(f, "l3_dcm"), ELEMENTS); }),
        derived("ns_per_element", "virtual seconds (from the rate line) / 20,971,520 x 10^9",
                [](const figureset &f) {
                    // At 1000 MFlop/s this gives 41.94304 / 1000 = 0.04194304 seconds, and over
                    // 20,971,520 elements 2 ns each.
                    figure seconds = ratio(MEGAFLOPS, get(f, "mflops"));
                    figure ns = ratio(seconds, ELEMENTS);
                    return ns ? figure(*ns * 1e9) : std::nullopt;
                }),
    };
    return p;
}

static programdef spin(const std::string &name, double side)
{
    double iterations = side * side * side;
    // The label follows the name but the divisor follows side, so the two must be changed
    // together. The lambdas below copy iterations, since they outlive this call.
    std::string cube = name == "spinprobe" ? "1000^3" : "100^3";
    programdef p;
    p.name = name;
    p.report = {{"Total CPU cycles", "cycles", true},
                {"Elapsed virtual seconds", "seconds"},
                {"L3 total cache misses", "l3_tcm", true}};
    p.figures = {"cycles", "seconds", "l3_tcm"};
    p.derived = {
        derived("cycles_per_iteration", "cycles / " + cube,
                [iterations](const figureset &f) { return ratio(get(f, "cycles"), iterations); }),
        derived("ghz", "cycles / seconds / 10^9",
                [](const figureset &f) {
                    figure hz = ratio(get(f, "cycles"), get(f, "seconds"));
                    return hz ? figure(*hz / 1e9) : std::nullopt;
                }),
        derived("l3_tcm_per_iteration", "l3_tcm / " + cube,
                [iterations](const figureset &f) { return ratio(get(f, "l3_tcm"), iterations); }),
    };
    // Kept apart from derived because "instructions" is not among the figures above; simulateddef
    // adds the key and these formulas together.
    p.simderived = {
        derived("instructions_per_iteration", "instructions / " + cube,
                [iterations](const figureset &f) { return ratio(get(f, "instructions"), iterations); }),
    };
    return p;
}

const std::vector<programdef> &programtable()
{
    // Never changed after it is built, so pointers from findprogramdef stay valid until the
    // program exits.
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
