// Reading a file another machine or user may have written, to a bound.
#ifndef CORE_BOUNDEDREAD_H
#define CORE_BOUNDEDREAD_H

#include "core/error.h"

#include <cstddef>
#include <string>

// Reads fd to its end or to one byte past limit, whichever comes first, so
// that neither a file that grows while it is read nor /dev/zero can run
// away. A read error is an error of strerror's words alone, for the caller
// to say which file.
result<std::string> readupto(int fd, size_t limit);

#endif
