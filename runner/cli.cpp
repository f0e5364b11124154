#include "cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void usage(FILE *out)
{
    fputs("usage: papiprobes run [-n RUNS] [-c CPU|none] [-f table|csv|json|html|prom] [-o FILE] [-t SECONDS] [PROGRAM...]\n"
          "       papiprobes run --simulate [--cache L1=SIZE,WAYS,LINE] [--cache LL=SIZE,WAYS,LINE] [...]\n"
          "       papiprobes merge [-f table|csv|json|html] [-o FILE] FILE...\n"
          "       papiprobes --help | --version\n",
          out);
}

void usageerror(const std::string &message)
{
    fprintf(stderr, "papiprobes: %s\n", message.c_str());
    usage(stderr);
}

static bool writeall(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool writeoutput(const std::string &path, const std::string &text, std::string &error)
{
    if (path.empty() || path == "-") {
        if (!writeall(STDOUT_FILENO, text)) {
            error = std::string("cannot write to standard output: ") + strerror(errno);
            return false;
        }
        return true;
    }
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    // mkstemp gives 0600; an output file is an ordinary file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    bool ok = writeall(fd, text) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        error = "cannot write " + path + ": " + strerror(saved);
    }
    return ok;
}
