// Fake nodes for hwloc to read in place of the machine's (HWLOC_XMLFILE,
// with HWLOC_THISSYSTEM=1), laid on the CPUs the test may run on. Binding
// still acts on the machine's CPUs, so a node whose hardware threads are
// usable CPU numbers puts every unit, and every fault planted on a unit's
// CPU, where the runner can pin to it, whatever the machine's CPU count
// and numbering. The CPUs a test may use are the runner's allowedcpus()
// (machine/affinity.h), and cpulisttext (numbers.h) writes them as ranges.
#ifndef FAKENODE_H
#define FAKENODE_H

#include <string>
#include <vector>

// hwloc's form of a CPU set ("0x00000001,0x00000f00"): 32-bit words in
// hexadecimal, the highest first.
std::string bitmaptext(const std::vector<int> &cpus);

// The hardware threads of a synthetic description: the product of its
// levels' counts.
size_t syntheticthreads(const std::string &synthetic);

// Writes to xml the topology lstopo-no-graphics makes of its synthetic
// description ("pack:2 l3:1 core:4 pu:2"), with cpus as its hardware
// threads in hwloc's order, package by package and core by core. Where
// cpus are fewer than the description's threads, the last threads (and
// cores or caches left empty) are left out. Returns what went wrong, or "".
std::string writefakenode(const std::string &xml, const std::string &synthetic, const std::vector<int> &cpus);

// A node of caches packages, each its own L3, of cores cores of threads
// hardware threads ("pack:C l3:1 core:K pu:T"), laid on cpus as
// writefakenode lays it.
struct fakenode {
    int caches = 1, cores = 1, threads = 1;
    std::vector<int> cpus;  // its hardware threads, in hwloc's order

    std::string synthetic() const;
    // The core and the cache domain of cpus[i], each numbered across the node.
    int coreof(size_t i) const { return (int)i / threads; }
    int cacheof(size_t i) const { return (int)i / (threads * cores); }
    // Of the CPUs in allowed, the first of every core, or of every cache
    // domain: the units -c each is to run on.
    std::vector<int> coreunits(const std::vector<int> &allowed) const;
    std::vector<int> cacheunits(const std::vector<int> &allowed) const;
    std::vector<int> coreunits() const { return coreunits(cpus); }
    std::vector<int> cacheunits() const { return cacheunits(cpus); }
    // The cores' units that are no cache domain's: where a fault planted
    // for a spin probe leaves the sweep sound.
    std::vector<int> lonecores() const;
};

// The node for -c each as large as the CPUs in usable allow, on the first
// of them: 2 packages, each its own L3, of 4 cores with 2 hardware threads
// where 16 CPUs may be used, of 2 such cores on 8; on fewer, 2 cores of 1
// thread in each, the last left out on 3. From 3 CPUs on there are 2 cache
// domains, so the sweep has 2 units, and 3 cores, so the spin probes'
// units are judged against each other, one of them no unit of the sweep.
fakenode unitsnode(const std::vector<int> &usable);

#endif
