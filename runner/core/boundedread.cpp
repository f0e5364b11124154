/*
 * Gathers a descriptor's bytes in chunks of at most 64 KiB until end of file, an error or limit +
 * 1 bytes.
 */
#include "core/boundedread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

result<std::string> readupto(int fd, size_t limit)
{
    std::string text;
    struct stat st;
    // The string grows once, not by doubling past the limit.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        text.reserve(std::min((size_t)st.st_size, limit) + 1);
    while (text.size() <= limit) {
        char buf[65536];
        // The one byte past limit lets a caller tell text of exactly limit bytes from text cut
        // short.
        size_t want = std::min(sizeof buf, limit + 1 - text.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return error{strerror(errno)};
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
    }
    return text;
}
