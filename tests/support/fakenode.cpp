/*
 * Turns a list of CPU numbers into an hwloc XML topology by building and running an
 * lstopo-no-graphics command, and picks the CPUs that stand for each core or cache domain of such
 * a node. Positions in cpus carry the structure: dividing an index by the group size gives its
 * group, so the order of the list matters. A node's synthetic description and its cpus go together
 * to writefakenode.
 */
#include "fakenode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

std::string bitmaptext(const std::vector<int> &cpus)
{
    // cpus must not be empty, since the largest number sets the word count. For {0, 33} there are
    // two words and the text is "0x00000002,0x00000001".
    int top = *std::max_element(cpus.begin(), cpus.end());
    std::vector<unsigned> words(top / 32 + 1, 0);
    for (int cpu : cpus)
        words[cpu / 32] |= 1u << (cpu % 32);
    std::string text;
    for (size_t i = words.size(); i-- > 0;) {
        char word[16];
        snprintf(word, sizeof word, "0x%08x", words[i]);
        text += (text.empty() ? "" : ",") + std::string(word);
    }
    return text;
}

size_t syntheticthreads(const std::string &synthetic)
{
    size_t threads = 1, at = 0;
    // strtoul stops at the blank after each count, so "pack:2 l3:1 core:4 pu:2" gives 16. A level
    // without a number makes the product 0, which writefakenode refuses.
    for (size_t colon; (colon = synthetic.find(':', at)) != std::string::npos; at = colon + 1)
        threads *= strtoul(synthetic.c_str() + colon + 1, nullptr, 10);
    return threads;
}

std::string writefakenode(const std::string &xml, const std::string &synthetic, const std::vector<int> &cpus)
{
    if (cpus.empty() || *std::min_element(cpus.begin(), cpus.end()) < 0 ||
        std::set<int>(cpus.begin(), cpus.end()).size() != cpus.size())
        return "no CPUs, or CPU numbers that are not distinct";
    size_t threads = syntheticthreads(synthetic);
    // The index list is appended to the last level, so that must be pu. Without a blank, rfind's
    // npos plus 1 wraps to 0 and the whole text is checked.
    if (synthetic.compare(synthetic.rfind(' ') + 1, 3, "pu:") != 0 || threads == 0)
        return "'" + synthetic + "' does not end in its hardware threads (pu:N)";
    if (cpus.size() > threads)
        return "more CPUs than '" + synthetic + "' has threads";
    // The threads left over get numbers above every CPU given, and are cut
    // away with what only they fill.
    std::vector<int> indexes = cpus;
    // For cpus {2, 5} and four threads the indexes become 2,5,6,7, and the restriction 0x00000024
    // keeps just 2 and 5.
    int spare = *std::max_element(cpus.begin(), cpus.end());
    while (indexes.size() < threads)
        indexes.push_back(++spare);
    std::string list;
    for (int i : indexes)
        list += (list.empty() ? "" : ",") + std::to_string(i);
    std::string cmd = "lstopo-no-graphics --input '" + synthetic + "(indexes=" + list + ")'";
    if (cpus.size() < threads)
        cmd += " --restrict " + bitmaptext(cpus);
    cmd += " -f --of xml '" + xml + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0)
        return "failed: " + cmd;
    return "";
}

std::string fakenode::synthetic() const
{
    return "pack:" + std::to_string(caches) + " l3:1 core:" + std::to_string(cores) + " pu:" + std::to_string(threads);
}

// The first CPU of allowed in each group of cpus, by the group's number.
template <typename F> static std::vector<int> firstof(const fakenode &n, const std::vector<int> &allowed, F groupof)
{
    std::vector<int> units;
    std::set<int> seen;
    // A group is marked seen only through an allowed CPU, so its next allowed CPU stands in when
    // the first is excluded. With two threads a core on 0,1,2,3 and 1,2,3 allowed, the cores give
    // 1 and 2.
    for (size_t i = 0; i < n.cpus.size(); i++)
        if (std::find(allowed.begin(), allowed.end(), n.cpus[i]) != allowed.end() && seen.insert(groupof(i)).second)
            units.push_back(n.cpus[i]);
    return units;
}

std::vector<int> fakenode::coreunits(const std::vector<int> &allowed) const
{
    return firstof(*this, allowed, [this](size_t i) { return coreof(i); });
}

std::vector<int> fakenode::cacheunits(const std::vector<int> &allowed) const
{
    return firstof(*this, allowed, [this](size_t i) { return cacheof(i); });
}

std::vector<int> fakenode::lonecores() const
{
    // With two caches of two single-thread cores on CPUs 0 to 3, the cores give 0,1,2,3, the
    // caches 0,2, and 1,3 remain.
    std::vector<int> cores = coreunits(), caches = cacheunits(), lone;
    for (int cpu : cores)
        if (std::find(caches.begin(), caches.end(), cpu) == caches.end())
            lone.push_back(cpu);
    return lone;
}

fakenode unitsnode(const std::vector<int> &usable)
{
    fakenode n;
    n.caches = 2;
    n.cores = usable.size() >= 16 ? 4 : 2;
    n.threads = usable.size() >= 8 ? 2 : 1;
    // The list is cut to what the node holds: 10 usable CPUs make a node of 8.
    n.cpus.assign(usable.begin(), usable.begin() + std::min(usable.size(), (size_t)(n.caches * n.cores * n.threads)));
    return n;
}
