/*
 * Splits a path at its slashes and appends the names in reverse: "/a/b" adds "b", "a" and "", the
 * empty one on top.
 */
#include "core/paths.h"

#include <algorithm>

void pushnames(std::vector<std::string> &todo, const std::string &path)
{
    std::vector<std::string> parts;
    for (size_t pos = 0; pos <= path.size();) {
        size_t slash = std::min(path.find('/', pos), path.size());
        parts.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}
