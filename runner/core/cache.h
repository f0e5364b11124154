// Cache geometries for simulated runs: the value types, one given on the
// command line, and what valgrind's cache simulator accepts.
#ifndef CORE_CACHE_H
#define CORE_CACHE_H

#include "core/error.h"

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

// A positive decimal number that is all of s, with an optional K, M or G
// after it when scaled is set (sysfs writes sizes as "32K").
std::optional<long long> cachenumber(const std::string &s, bool scaled);

// One --cache argument: which level, and its geometry.
struct cacheoption {
    bool l1 = false;  // L1 (level-1 data), else LL (last level)
    cache c;
};

// Parses "L1=SIZE,WAYS,LINE" or "LL=SIZE,WAYS,LINE" (bytes, ways, bytes).
// A malformed one, or one valgrind cannot simulate, is a usage error.
result<cacheoption> parsecache(const std::string &arg);

// Why valgrind refuses c (a usage error), or nothing when it accepts it.
std::optional<error> refusal(const cache &c);

// The geometry valgrind accepts nearest to c, as cachegrind adjusts the
// host's caches: the same line, a power-of-two number of sets no more than
// c's, and as many more ways as keep the size at least c's.
cache nearestaccepted(const cache &c);

// "SIZE,WAYS,LINE", as valgrind's options take it.
std::string cachetext(const cache &c);

#endif
