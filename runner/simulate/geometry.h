// Cache geometries for simulated runs: this machine's from sysfs, one given
// on the command line, and what valgrind's cache simulator accepts.
#ifndef GEOMETRY_H
#define GEOMETRY_H

#include <optional>
#include <string>

// One cache level: total size and line in bytes, ways per set.
struct cache {
    long long size = 0;
    long long ways = 0;
    long long line = 0;
};

bool operator==(const cache &a, const cache &b);

// The two levels simulated: level-1 data and last level.
struct geometry {
    cache l1;
    cache ll;
};

// Reads the level-1 data cache and the last-level cache of one CPU from its
// sysfs cache folder (/sys/devices/system/cpu/cpu0/cache). On failure sets
// error and returns nothing.
std::optional<geometry> readsysfs(const std::string &folder, std::string &error);

// The first line of a sysfs file, without its newline; nothing when it
// cannot be read.
std::optional<std::string> sysfsline(const std::string &path);

// The sysfs folder of CPU 0's caches.
const char *const SYSFS_CACHES = "/sys/devices/system/cpu/cpu0/cache";

// One --cache argument: which level, and its geometry.
struct cacheoption {
    bool l1 = false;  // L1 (level-1 data), else LL (last level)
    cache c;
};

// Parses "L1=SIZE,WAYS,LINE" or "LL=SIZE,WAYS,LINE" (bytes, ways, bytes).
// A malformed one, or one valgrind cannot simulate, sets error.
std::optional<cacheoption> parsecache(const std::string &arg, std::string &error);

// Why valgrind refuses c, or "" when it accepts it.
std::string refusal(const cache &c);

// The geometry valgrind accepts nearest to c, as cachegrind adjusts the
// host's caches: the same line, a power-of-two number of sets no more than
// c's, and as many more ways as keep the size at least c's.
cache nearestaccepted(const cache &c);

// "SIZE,WAYS,LINE", as valgrind's options take it.
std::string cachetext(const cache &c);

#endif
