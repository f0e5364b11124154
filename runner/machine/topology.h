// The node's hardware threads as hwloc sees them (HWLOC_XMLFILE names a
// topology to read instead), and the units -c each and -c LIST run on: one
// hardware thread of every core for the spin probes, one core of every
// last-level cache domain for the sweep, and which of them may run side by
// side.
#ifndef MACHINE_TOPOLOGY_H
#define MACHINE_TOPOLOGY_H

#include "core/error.h"

#include <optional>
#include <string>
#include <vector>

// A hardware thread and what it shares with others.
struct cpuplace {
    int cpu = 0;               // its number, as the kernel and -c name it
    std::optional<int> core;   // its core, numbered across the node; null: unknown
    std::optional<int> cache;  // its last-level cache domain, numbered across the node
    // Its CPU kind as hwloc ranks and names them (kindname); null where
    // hwloc knows no kinds. A node's kinds are ranked 0 (most efficient,
    // least performant) up; -1 where hwloc cannot rank them.
    std::optional<std::string> kind;
    int kindrank = -1;
};

// One of hwloc's CPU kinds: its efficiency rank and the infos that tell
// kinds apart.
struct cpukind {
    int efficiency = -1;
    std::optional<std::string> coretype;    // CoreType: "IntelCore", "IntelAtom"
    std::optional<long> maxmhz, basemhz;  // FrequencyMaxMHz, FrequencyBaseMHz
};

// The names of kinds, in their order: the core type where no other kind
// has it ("IntelAtom"); with the highest frequency where it alone tells
// two of one type apart ("IntelCore max 5000 MHz"), or the frequency alone
// where there is no type ("max 4500 MHz"); else the base frequency; else
// "kind N", its rank.
std::vector<std::string> kindnames(const std::vector<cpukind> &kinds);

// What a program's unit is: a core (SMT siblings share its clock and its
// counters) or a last-level cache domain (what the sweep measures).
enum class unitkind { core, cache };

// Every hardware thread of the node, by increasing CPU number, or why
// hwloc cannot tell them.
result<std::vector<cpuplace>> readtopology();

// -c each: of the CPUs in allowed, the lowest of every core or of every
// cache domain, by increasing CPU number. A CPU the topology does not
// know is no unit.
std::vector<cpuplace> eachunits(const std::vector<cpuplace> &places, const std::vector<int> &allowed,
                                unitkind kind);

// -c LIST: cpus as places, in their order; one the topology does not know
// shares nothing known.
std::vector<cpuplace> listunits(const std::vector<cpuplace> &places, const std::vector<int> &cpus);

// The units in groups that may run at once, in order: no two of a group
// share a core (or a cache domain); one whose core (or domain) is unknown
// runs alone. Each group holds indexes into units.
std::vector<std::vector<size_t>> sidebyside(const std::vector<cpuplace> &units, unitkind kind);

#endif
