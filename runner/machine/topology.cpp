#include "machine/topology.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <hwloc.h>
#include <map>

// The cache of the largest depth above pu that holds data: its last level.
static hwloc_obj_t lastlevel(hwloc_obj_t pu)
{
    hwloc_obj_t best = nullptr;
    for (hwloc_obj_t o = pu->parent; o; o = o->parent)
        if (hwloc_obj_type_is_dcache(o->type) && (!best || o->attr->cache.depth > best->attr->cache.depth))
            best = o;
    return best;
}

// A frequency info's whole megahertz; null for anything else.
static std::optional<long> mhzof(const char *text)
{
    long v = 0;
    const char *end = text + strlen(text);
    std::from_chars_result r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end || v <= 0)
        return std::nullopt;
    return v;
}

std::vector<std::string> kindnames(const std::vector<cpukind> &kinds)
{
    auto count = [&](auto same) { return std::count_if(kinds.begin(), kinds.end(), same); };
    std::vector<std::string> names;
    for (size_t i = 0; i < kinds.size(); i++) {
        const cpukind &k = kinds[i];
        std::string max = k.maxmhz ? "max " + std::to_string(*k.maxmhz) + " MHz" : "";
        std::string base = k.basemhz ? "base " + std::to_string(*k.basemhz) + " MHz" : "";
        std::string name;
        if (k.coretype && count([&](const cpukind &o) { return o.coretype == k.coretype; }) == 1)
            name = *k.coretype;
        else if (!max.empty())
            name = (k.coretype ? *k.coretype + " " : "") + max;
        else if (!base.empty())
            name = (k.coretype ? *k.coretype + " " : "") + base;
        // Names must tell kinds apart: one that does not is the rank's.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end())
            name = "kind " + std::to_string(k.efficiency >= 0 ? k.efficiency : (int)i);
        names.push_back(name);
    }
    return names;
}

// Each hardware thread's kind, by CPU number: its name and rank.
static std::map<int, std::pair<std::string, int>> readkinds(hwloc_topology_t t)
{
    std::map<int, std::pair<std::string, int>> bycpu;
    int n = hwloc_cpukinds_get_nr(t, 0);
    if (n <= 0)
        return bycpu;
    std::vector<cpukind> kinds((size_t)n);
    std::vector<hwloc_bitmap_t> sets((size_t)n);
    for (int i = 0; i < n; i++) {
        sets[(size_t)i] = hwloc_bitmap_alloc();
        unsigned ninfos = 0;
        struct hwloc_info_s *infos = nullptr;
        cpukind &k = kinds[(size_t)i];
        if (!sets[(size_t)i] ||
            hwloc_cpukinds_get_info(t, (unsigned)i, sets[(size_t)i], &k.efficiency, &ninfos, &infos, 0) != 0)
            continue;
        for (unsigned j = 0; j < ninfos; j++) {
            if (!infos[j].name || !infos[j].value)
                continue;
            std::string name = infos[j].name;
            if (name == "CoreType" && *infos[j].value)
                k.coretype = std::string(infos[j].value);
            else if (name == "FrequencyMaxMHz")
                k.maxmhz = mhzof(infos[j].value);
            else if (name == "FrequencyBaseMHz")
                k.basemhz = mhzof(infos[j].value);
        }
    }
    std::vector<std::string> names = kindnames(kinds);
    // One kind that nothing names (hwloc gives a homogeneous node's
    // capacity alone) is no kind worth saying.
    if (n == 1 && !kinds[0].coretype && !kinds[0].maxmhz && !kinds[0].basemhz)
        names[0].clear();
    for (int i = 0; i < n; i++) {
        if (!sets[(size_t)i])
            continue;
        if (names[(size_t)i].empty()) {
            hwloc_bitmap_free(sets[(size_t)i]);
            continue;
        }
        int cpu;
        hwloc_bitmap_foreach_begin(cpu, sets[(size_t)i])
            bycpu[cpu] = {names[(size_t)i], kinds[(size_t)i].efficiency};
        hwloc_bitmap_foreach_end();
        hwloc_bitmap_free(sets[(size_t)i]);
    }
    return bycpu;
}

result<std::vector<cpuplace>> readtopology()
{
    hwloc_topology_t t;
    if (hwloc_topology_init(&t) != 0)
        return error{"cannot read the node's topology: hwloc cannot start"};
    // Named explicitly, a file hwloc cannot read is an error, where from
    // the environment alone hwloc would quietly read the machine instead.
    const char *xml = getenv("HWLOC_XMLFILE");
    bool fromfile = xml && *xml;
    if ((fromfile && hwloc_topology_set_xml(t, xml) != 0) || hwloc_topology_load(t) != 0) {
        hwloc_topology_destroy(t);
        return error{fromfile
                         ? "cannot read the node's topology from " + std::string(xml) + ", which HWLOC_XMLFILE names"
                         : "cannot read the node's topology with hwloc"};
    }
    std::vector<cpuplace> places;
    // Caches are numbered by first appearance, across levels, so a node
    // whose last levels differ still numbers each domain once.
    std::map<hwloc_obj_t, int> caches;
    std::map<int, std::pair<std::string, int>> kinds = readkinds(t);
    int n = hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_PU);
    for (int i = 0; i < n; i++) {
        hwloc_obj_t pu = hwloc_get_obj_by_type(t, HWLOC_OBJ_PU, (unsigned)i);
        if (!pu || pu->os_index == HWLOC_UNKNOWN_INDEX)
            continue;
        cpuplace p;
        p.cpu = (int)pu->os_index;
        if (hwloc_obj_t core = hwloc_get_ancestor_obj_by_type(t, HWLOC_OBJ_CORE, pu))
            p.core = (int)core->logical_index;
        if (hwloc_obj_t llc = lastlevel(pu))
            p.cache = caches.emplace(llc, (int)caches.size()).first->second;
        auto kind = kinds.find(p.cpu);
        if (kind != kinds.end()) {
            p.kind = kind->second.first;
            p.kindrank = kind->second.second;
        }
        places.push_back(p);
    }
    hwloc_topology_destroy(t);
    std::sort(places.begin(), places.end(), [](const cpuplace &a, const cpuplace &b) { return a.cpu < b.cpu; });
    if (places.empty())
        return error{"hwloc finds no hardware thread on this node"};
    // One CPU twice would run two units on it side by side and give two
    // series of one name in the metrics; no real node has that.
    for (size_t i = 1; i < places.size(); i++)
        if (places[i].cpu == places[i - 1].cpu)
            return error{(fromfile ? "the node's topology from " + std::string(xml) + ", which HWLOC_XMLFILE names,"
                                   : std::string("the node's topology")) +
                         " has CPU " + std::to_string(places[i].cpu) + " more than once"};
    return places;
}

static std::optional<int> keyof(const cpuplace &p, unitkind kind)
{
    return kind == unitkind::core ? p.core : p.cache;
}

std::vector<cpuplace> eachunits(const std::vector<cpuplace> &places, const std::vector<int> &allowed,
                                unitkind kind)
{
    std::vector<cpuplace> units;
    std::vector<std::optional<int>> taken;
    for (const cpuplace &p : places) {
        if (std::find(allowed.begin(), allowed.end(), p.cpu) == allowed.end())
            continue;
        // Unknown cores or domains are one, the node's: nothing tells
        // them apart.
        std::optional<int> key = keyof(p, kind);
        if (std::find(taken.begin(), taken.end(), key) != taken.end())
            continue;
        taken.push_back(key);
        units.push_back(p);
    }
    return units;
}

std::vector<cpuplace> listunits(const std::vector<cpuplace> &places, const std::vector<int> &cpus)
{
    std::vector<cpuplace> units;
    for (int cpu : cpus) {
        auto it = std::find_if(places.begin(), places.end(), [cpu](const cpuplace &p) { return p.cpu == cpu; });
        cpuplace p;
        p.cpu = cpu;
        units.push_back(it == places.end() ? p : *it);
    }
    return units;
}

std::vector<std::vector<size_t>> sidebyside(const std::vector<cpuplace> &units, unitkind kind)
{
    std::vector<std::vector<size_t>> groups;
    std::vector<std::vector<int>> keys;  // the cores (or domains) each group holds
    for (size_t i = 0; i < units.size(); i++) {
        std::optional<int> key = keyof(units[i], kind);
        size_t g = 0;
        if (key)
            while (g < groups.size() &&
                   (keys[g].empty() || std::find(keys[g].begin(), keys[g].end(), *key) != keys[g].end()))
                g++;
        else
            g = groups.size();
        if (g == groups.size()) {
            groups.emplace_back();
            keys.emplace_back();
        }
        groups[g].push_back(i);
        // A unit of unknown place leaves its group's keys empty: nothing joins it.
        if (key)
            keys[g].push_back(*key);
    }
    return groups;
}
