/*
 * Maps a derived figure's key to the range its median is expected in, the reason for that range
 * and, for the clock, the direction of slowness. The range comes back as a function, so the key is
 * resolved first and the machine's cache size or top frequency is consulted only when that
 * function is called. A default range has judged false, which is how both an unknown key and a
 * machine without the needed data end up unjudged.
 */
#include "catalogue/model.h"

// An 8 MiB matrix stays in a last-level cache of at least this size.
static const double BIGCACHE = 16.0 * 1024 * 1024;

static range between(figure low, figure high) { return range{true, low, high}; }

modelrange modelof(const std::string &key)
{
    if (key == "l1_dcm_per_element")
        return {[](const machine &) { return between(0.9, 2.5); },
                "column order over rows 8 KiB apart: each access is a new line, reused only after "
                "1023 other lines, more than any level-1 cache holds; prefetches can add misses, "
                "nothing can remove them"};
    if (key == "l3_dcm_per_element")
        return {[](const machine &m) {
                    // An unknown cache size is treated like a small one: with 8 MiB reported,
                    // 8,388,608 is below 16,777,216 and no range is given.
                    if (!m.llcbytes || *m.llcbytes < BIGCACHE)
                        return range{};
                    return between(0.0, 0.05);
                },
                "an 8 MiB matrix stays in a last-level cache of 16 MiB or more after its first "
                "touch; judged only where sysfs gives such a cache"};
    if (key == "cycles_per_iteration")
        return {[](const machine &) { return between(0.45, 3.0); },
                "add, compare, branch with one taken branch per iteration: one cycle on x86-64 "
                "cores of the last decade, half on the newest"};
    if (key == "ghz")
        return {[](const machine &m) {
                    double high = 7.0;
                    // The maximum can only tighten the limit: 3.5 GHz gives 3.675, while 6.8 GHz
                    // would give 7.14 and so leaves 7.0.
                    if (m.maxghz && 1.05 * *m.maxghz < high)
                        high = 1.05 * *m.maxghz;
                    return between(0.3, high);
                },
                "a clock outside 0.3 to 7 GHz, or above 1.05 x the CPU's maximum frequency where "
                "sysfs gives one, is a broken counter, a throttled node or a virtual machine's clock",
                -1};
    if (key == "l3_tcm_per_iteration")
        return {[](const machine &) { return between(0.0, 0.001); }, "the empty loop touches no memory"};
    if (key == "instructions_per_iteration")
        return {[](const machine &) { return between(3.0, 3.05); },
                "add, compare, branch: three instructions per iteration and a share of the outer "
                "loops; fewer means iterations removed or folded, more means work in the loop"};
    return {[](const machine &) { return range{}; }, "not judged"};
}
