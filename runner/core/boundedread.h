// Reading a file another machine or user may have written, to a bound.
#ifndef CORE_BOUNDEDREAD_H
#define CORE_BOUNDEDREAD_H

#include <cstddef>
#include <string>

// Reads fd to its end or to one byte past limit, whichever comes first, so
// that neither a file that grows while it is read nor /dev/zero can run
// away. On a read error returns false with error set to its errno.
bool readupto(int fd, size_t limit, std::string &text, int &error);

#endif
