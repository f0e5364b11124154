/*
 * Orders, compares and words the groups that keep unlike runs apart; both operators use the same
 * two fields, so sorted containers and == agree on duplicates.
 */
#include "judge/group.h"

#include <tuple>

bool operator<(const groupkey &a, const groupkey &b)
{
    return std::tie(a.cpumodel, a.kind) < std::tie(b.cpumodel, b.kind);
}

bool operator==(const groupkey &a, const groupkey &b)
{
    return a.cpumodel == b.cpumodel && a.kind == b.kind;
}

std::string kindof(const std::optional<geometry> &caches)
{
    if (!caches)
        return "measured";
    // Runs differing in either cache get different kinds.
    return "simulated L1=" + cachetext(caches->l1) + " LL=" + cachetext(caches->ll);
}

std::string grouptext(const groupkey &g)
{
    return (g.cpumodel.empty() ? std::string("no CPU model") : g.cpumodel) + " (" + g.kind + ")";
}
