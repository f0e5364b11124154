// Like with like: hosts are compared, and references made and applied,
// only within a group of one CPU model and one kind of run (measured, or
// simulated with one cache geometry).
#ifndef JUDGE_GROUP_H
#define JUDGE_GROUP_H

#include "core/cache.h"

#include <optional>
#include <string>

struct groupkey {
    std::string cpumodel;  // as /proc/cpuinfo names it; empty where a document gives none
    std::string kind;      // "measured", or "simulated L1=32768,8,64 LL=8388608,16,64"
};

bool operator<(const groupkey &a, const groupkey &b);
bool operator==(const groupkey &a, const groupkey &b);

// The kind of a run: measured when caches is null, else simulated with
// those caches, written as --cache takes them.
std::string kindof(const std::optional<geometry> &caches);

// "Intel(R) Xeon(R) Gold 6230 (measured)", for a person.
std::string grouptext(const groupkey &g);

#endif
