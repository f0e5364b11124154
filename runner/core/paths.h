// Walking a path a name at a time, links followed by hand.
#ifndef CORE_PATHS_H
#define CORE_PATHS_H

#include <string>
#include <vector>

// Pushes the names of path (empty ones too) onto todo, a walk's stack of
// names still to follow, so that its first name is taken next.
void pushnames(std::vector<std::string> &todo, const std::string &path);

#endif
