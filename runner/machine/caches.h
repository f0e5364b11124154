// This machine's cache geometry and other one-line facts, from sysfs.
#ifndef MACHINE_CACHES_H
#define MACHINE_CACHES_H

#include "core/cache.h"
#include "core/error.h"

#include <optional>
#include <string>

// Reads the level-1 data cache and the last-level cache of one CPU from its
// sysfs cache folder (/sys/devices/system/cpu/cpu0/cache), or why they
// cannot be read.
result<geometry> readsysfs(const std::string &folder);

// The first line of a sysfs file, without its newline; nothing when it
// cannot be read.
std::optional<std::string> sysfsline(const std::string &path);

// The sysfs folder of CPU 0's caches.
const char *const SYSFS_CACHES = "/sys/devices/system/cpu/cpu0/cache";

#endif
