#include "core/trustedfile.h"

#include "core/paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Where the walk stands: an open folder, and its name, free of links.
struct place {
    int fd = -1;
    std::string name;
    bool sticky = false;  // writable by all but sticky: each entry is checked
};
} // namespace

static bool trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

static std::string modetext(mode_t mode)
{
    char s[8];
    snprintf(s, sizeof s, "%o", (unsigned)(mode & 07777));
    return s;
}

// Takes the folder fd (named name) as where the walk stands, if it is
// safe. Either way the folder it stood in is closed, and fd too when it
// is not taken.
static std::optional<error> enter(place &at, int fd, const std::string &name, const std::string &what)
{
    if (at.fd >= 0)
        close(at.fd);
    at.fd = -1;
    struct stat st;
    std::optional<error> refused;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        refused = error{"cannot read " + what + ": " + name + ": " + strerror(fd < 0 ? errno : ENOTDIR), EXIT_USAGE};
    else if (!trusted(st.st_uid))
        refused = error{what + " are in " + name + ", which belongs to user " + std::to_string(st.st_uid) +
                            ", not to root",
                        EXIT_USAGE};
    else if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))
        refused = error{what + " are in " + name + ", which others than its owner may change (mode " +
                            modetext(st.st_mode) + ")",
                        EXIT_USAGE};
    if (refused) {
        if (fd >= 0)
            close(fd);
        return refused;
    }
    at.fd = fd;
    at.name = name;
    at.sticky = (st.st_mode & 022) != 0;
    return std::nullopt;
}

static std::string parentname(const std::string &name)
{
    size_t slash = name.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : name.substr(0, slash);
}

// A file that cannot be taken: a usage error, as a file named that cannot
// be read is. open, the descriptor the walk holds, is closed after the
// message is made, so errno is still the failure's.
static error refuse(const std::string &message, int open)
{
    if (open >= 0)
        close(open);
    return error{message, EXIT_USAGE};
}

result<int> opentrusted(const std::string &path, const std::string &what)
{
    std::vector<std::string> todo;  // names still to walk, the next last
    place at;
    const int DIRFLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::string start = "/";
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return refuse("cannot read " + what + ": " + strerror(errno), -1);
        start = cwd;
    }
    if (std::optional<error> e = enter(at, open("/", DIRFLAGS), "/", what))
        return *e;
    pushnames(todo, start == "/" ? path : start + "/" + path);
    int links = 0;
    while (!todo.empty()) {
        std::string name = todo.back();
        todo.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (std::optional<error> e = enter(at, openat(at.fd, "..", DIRFLAGS), parentname(at.name), what))
                return *e;
            continue;
        }
        std::string here = (at.name == "/" ? "/" : at.name + "/") + name;
        bool last = true;
        for (const std::string &n : todo)
            last = last && (n.empty() || n == ".");
        struct stat st;
        if (fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return refuse("cannot read " + what + ": " + here + ": " + strerror(errno), at.fd);
        if (at.sticky && !trusted(st.st_uid))
            return refuse(what + " pass through " + here + ", which belongs to user " + std::to_string(st.st_uid) +
                              " in a folder all may write",
                          at.fd);
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ++links > 40 ? -1 : readlinkat(at.fd, name.c_str(), target, sizeof target);
            if (n <= 0 || n == (ssize_t)sizeof target) {
                int e = links > 40 ? ELOOP : n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
                return refuse("cannot read " + what + ": " + here + ": " + strerror(e), at.fd);
            }
            if (target[0] == '/')
                if (std::optional<error> e = enter(at, open("/", DIRFLAGS), "/", what))
                    return *e;
            pushnames(todo, std::string(target, (size_t)n));
            continue;
        }
        if (S_ISDIR(st.st_mode) && !last) {
            if (std::optional<error> e = enter(at, openat(at.fd, name.c_str(), DIRFLAGS), here, what))
                return *e;
            continue;
        }
        if (!last)
            return refuse("cannot read " + what + ": " + here + ": " + strerror(ENOTDIR), at.fd);
        int fd = openat(at.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        int e = errno;
        close(at.fd);
        if (fd < 0)
            return refuse("cannot read " + what + ": " + strerror(e), -1);
        // What was checked is what is open: the descriptor's, not the name's.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return fd;
        if (!trusted(st.st_uid))
            return refuse(what + " belong to user " + std::to_string(st.st_uid) + ", not to root", fd);
        if (st.st_mode & 022)
            return refuse(what + " may be changed by others than their owner (mode " + modetext(st.st_mode) + ")",
                          fd);
        return fd;
    }
    // The path ends in a folder: open it, for the caller to refuse.
    int fd = openat(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int e = errno;
    close(at.fd);
    if (fd < 0)
        return refuse("cannot read " + what + ": " + strerror(e), -1);
    return fd;
}
