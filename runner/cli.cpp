#include "cli.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void usage(FILE *out)
{
    fputs("usage: papiprobes run [-n RUNS] [-c CPU|none] [-f table|csv|json|html|prom] [-o FILE] [-t SECONDS]\n"
          "                        [--references FILE|none] [PROGRAM...]\n"
          "       papiprobes run --simulate [--cache L1=SIZE,WAYS,LINE] [--cache LL=SIZE,WAYS,LINE] [...]\n"
          "       papiprobes calibrate [-o FILE] [--group-by cpu_model|none] [--files-from FILE] DOCUMENT...\n"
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

static std::string cannotwrite(const std::string &path, int err)
{
    return "cannot write " + path + ": " + strerror(err);
}

// path with its symbolic links followed, each relative one against its own
// folder, to the name of a file that is not a link or does not exist yet.
static bool followlinks(std::string path, std::string &target, int &err)
{
    for (int links = 0; links <= 40; links++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = path;
            return true;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(path.c_str(), link, sizeof link);
        if (n < 0 || n == (ssize_t)sizeof link) {
            err = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        size_t slash = path.rfind('/');
        if (link[0] == '/' || slash == std::string::npos)
            path.assign(link, (size_t)n);
        else
            path = path.substr(0, slash + 1) + std::string(link, (size_t)n);
    }
    err = ELOOP;
    return false;
}

bool openoutput(const std::string &path, outputfile &o, std::string &error)
{
    o = outputfile{};
    o.path = path;
    if (path.empty() || path == "-")
        return true;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Opened through path itself, so the kernel follows its links,
        // /dev/stdout's to a pipe included. A directory fails here.
        o.fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (o.fd < 0) {
            error = cannotwrite(path, errno);
            return false;
        }
        if (fstat(o.fd, &st) == 0 && !S_ISREG(st.st_mode))
            return true;
        // A regular file now, put there meanwhile: replaced as one.
        close(o.fd);
        o.fd = -1;
    }
    int err = 0;
    if (!followlinks(path, o.target, err)) {
        error = cannotwrite(path, err);
        return false;
    }
    size_t slash = o.target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : o.target.substr(0, slash + 1);
    std::string name = o.target.substr(folder.size());
    if (name.size() > NAME_MAX) {
        error = cannotwrite(path, ENAMETOOLONG);
        return false;
    }
    // In target's folder, so the rename stays on one file system and is
    // atomic; a name too long for the suffix is cut to fit.
    const std::string suffix = ".XXXXXX";
    if (name.size() + suffix.size() > NAME_MAX)
        name.resize(NAME_MAX - suffix.size());
    o.tmp = folder + name + suffix;
    o.fd = mkostemp(&o.tmp[0], O_CLOEXEC);
    if (o.fd < 0) {
        error = cannotwrite(path, errno);
        o.tmp.clear();
        return false;
    }
    // mkstemp gives 0600; an output file is an ordinary file.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(o.fd, 0666 & ~mask) != 0) {
        error = cannotwrite(path, errno);
        dropoutput(o);
        return false;
    }
    return true;
}

void dropoutput(outputfile &o)
{
    if (o.fd >= 0)
        close(o.fd);
    if (!o.tmp.empty())
        unlink(o.tmp.c_str());
    o.fd = -1;
    o.tmp.clear();
}

bool writeoutput(outputfile &o, const std::string &text, std::string &error)
{
    if (o.path.empty() || o.path == "-") {
        if (!writeall(STDOUT_FILENO, text)) {
            error = std::string("cannot write to standard output: ") + strerror(errno);
            return false;
        }
        return true;
    }
    bool inplace = o.tmp.empty();
    // A device or FIFO cannot be synced, and needs not be.
    bool ok = writeall(o.fd, text) && (inplace || fsync(o.fd) == 0);
    int saved = errno;
    if (close(o.fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    o.fd = -1;
    if (ok && !inplace) {
        // What took target's place during the runs is never replaced unless
        // it is a regular file: a rename would destroy a device, and a link
        // put there is not followed this late.
        struct stat st;
        if (lstat(o.target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            dropoutput(o);
            error = "cannot write " + o.path + ": " + o.target + " is no longer a regular file";
            return false;
        }
        if (rename(o.tmp.c_str(), o.target.c_str()) != 0) {
            ok = false;
            saved = errno;
        } else {
            o.tmp.clear();
        }
    }
    if (!ok) {
        dropoutput(o);
        error = cannotwrite(o.path, saved);
    }
    return ok;
}
