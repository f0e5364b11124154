/*
 * Builds a cache geometry from a sysfs folder by listing its index entries, parsing each in turn
 * and keeping two: the level-1 one and the deepest one that hold data. The folder is closed before
 * the entries are read, and the first entry that cannot be parsed fails the whole call.
 */
#include "machine/caches.h"

#include <dirent.h>
#include <fstream>
#include <vector>

std::optional<std::string> sysfsline(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

struct sysfsentry {
    long long level = 0;
    std::string type;
    cache c;
};

// One indexN folder; nothing when a field is missing or malformed.
static std::optional<sysfsentry> readentry(const std::string &dir)
{
    sysfsentry e;
    auto level = sysfsline(dir + "/level");
    auto type = sysfsline(dir + "/type");
    auto size = sysfsline(dir + "/size");
    auto line = sysfsline(dir + "/coherency_line_size");
    if (!level || !type || !size || !line)
        return std::nullopt;
    auto lv = cachenumber(*level, false), sz = cachenumber(*size, true), ln = cachenumber(*line, false);
    if (!lv || !sz || !ln)
        return std::nullopt;
    e.level = *lv;
    e.type = *type;
    e.c.size = *sz;
    e.c.line = *ln;
    // A fully associative cache, or a kernel that gives no ways, shows 0:
    // the ways then follow from the sets.
    auto ways = sysfsline(dir + "/ways_of_associativity");
    auto w = ways ? cachenumber(*ways, false) : std::nullopt;
    if (!w) {
        auto sets = sysfsline(dir + "/number_of_sets");
        auto n = sets ? cachenumber(*sets, false) : std::nullopt;
        // Size is sets times line times ways: 32768 bytes in 64 sets of 64-byte lines give 32768 /
        // 4096 = 8 ways. A remainder means the figures disagree, and the entry is rejected.
        if (!n || e.c.size % (*n * e.c.line) != 0)
            return std::nullopt;
        w = e.c.size / (*n * e.c.line);
    }
    e.c.ways = *w;
    return e;
}

result<geometry> readsysfs(const std::string &folder)
{
    DIR *d = opendir(folder.c_str());
    if (d == NULL)
        return error{"cannot read " + folder};
    std::vector<std::string> names;
    while (dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        if (name.rfind("index", 0) == 0)
            names.push_back(name);
    }
    closedir(d);

    std::optional<sysfsentry> l1, ll;
    for (const std::string &name : names) {
        auto e = readentry(folder + "/" + name);
        if (!e)
            return error{"cannot read the cache described in " + folder + "/" + name};
        // Instruction caches are dropped only after parsing, so a malformed one still fails the
        // call.
        if (e->type != "Data" && e->type != "Unified")
            continue;
        if (e->level == 1)
            l1 = e;
        if (!ll || e->level > ll->level)
            ll = e;
    }
    if (!l1)
        return error{"no level-1 data cache described in " + folder};
    // The level-1 entry also went through the choice of ll, so ll is set whenever l1 is.
    return geometry{l1->c, ll->c};
}
