#include "commands/output.h"

#include "core/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// An output that cannot be opened is found before the work, a mistake of
// the command line; one that cannot be written, after it, a failure.
static error unopened(const std::string &message) { return error{message, EXIT_USAGE}; }
static error unwritten(const std::string &message) { return error{message, EXIT_FAILED}; }

// The descriptor a name stands for: /dev/stdout, /dev/stderr, /dev/fd/N
// and /proc/self/fd/N (or this process's number for self) name one of
// this process's descriptors, not the file behind it.
static std::optional<int> descriptorname(const std::string &path)
{
    if (path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    std::string n;
    for (const std::string &folder :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"), "/proc/" + std::to_string(getpid()) + "/fd/"})
        if (path.compare(0, folder.size(), folder) == 0)
            n = path.substr(folder.size());
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(n);
}

static std::string joined(bool absolute, const std::vector<std::string> &parts)
{
    std::string s = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++)
        s += (i ? "/" : "") + parts[i];
    return s.empty() ? "." : s;
}

// path with every symbolic link in it followed (in its folders too), to a
// name none of whose parts is a link; the last part need not exist yet.
// A link in a sticky folder that anyone may write to is followed only
// when it is this process's own or the folder owner's, the rule Linux
// keeps for such folders (protected_symlinks): otherwise another user
// could lead a file of root's name onto any file. A name of one of this
// process's descriptors ends the walk with descriptor set.
static std::optional<error> followlinks(const std::string &path, std::string &target,
                                       std::optional<int> &descriptor)
{
    bool absolute = path[0] == '/';
    std::vector<std::string> done;  // parts followed, none a link
    std::vector<std::string> todo;  // parts still to follow, the next last
    auto push = [&todo](const std::string &text) { pushnames(todo, text); };
    push(path);
    int links = 0;
    while (!todo.empty()) {
        std::string part = todo.back();
        todo.pop_back();
        if (part.empty() || part == ".")
            continue;
        // What done names holds no link, so its parent is its last part's.
        if (part == "..") {
            if (!done.empty() && done.back() != "..")
                done.pop_back();
            else if (!absolute)
                done.push_back(part);
            continue;
        }
        std::string folder = joined(absolute, done);
        std::string here = (done.empty() && !absolute ? "" : folder == "/" ? "/" : folder + "/") + part;
        if (todo.empty() && (descriptor = descriptorname(here)))
            return std::nullopt;
        struct stat st, fst;
        if (lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            done.push_back(part);
            continue;
        }
        if (++links > 40)
            return unopened(cannotwrite(path, ELOOP));
        if (stat(folder.c_str(), &fst) == 0 && (fst.st_mode & S_ISVTX) && (fst.st_mode & S_IWOTH) &&
            st.st_uid != geteuid() && st.st_uid != fst.st_uid)
            return unopened("cannot write " + path + ": " + here +
                            " is another user's link in a sticky folder anyone may write to, and is not followed");
        char link[PATH_MAX];
        ssize_t n = readlink(here.c_str(), link, sizeof link);
        if (n <= 0 || n == (ssize_t)sizeof link)
            return unopened(cannotwrite(path, n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG));
        if (link[0] == '/') {
            absolute = true;
            done.clear();
        }
        push(std::string(link, (size_t)n));
    }
    target = joined(absolute, done);
    return std::nullopt;
}

std::optional<error> openoutput(const std::string &path, outputfile &o)
{
    o = outputfile{};
    o.path = path;
    if (path.empty() || path == "-")
        return std::nullopt;
    std::optional<int> descriptor;
    if (std::optional<error> e = followlinks(path, o.target, descriptor))
        return e;
    if (descriptor) {
        // Written where the descriptor is, as the shell opened it: a log
        // opened with >> keeps what it held.
        int flags = fcntl(*descriptor, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            flags = -1;
            errno = EBADF;
        }
        o.fd = flags < 0 ? -1 : fcntl(*descriptor, F_DUPFD_CLOEXEC, 3);
        if (o.fd < 0)
            return unopened(cannotwrite(path, errno));
        return std::nullopt;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Opened through path itself, so the kernel follows its links,
        // /dev/stdout's to a pipe included. A directory fails here.
        o.fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (o.fd < 0)
            return unopened(cannotwrite(path, errno));
        if (fstat(o.fd, &st) == 0 && !S_ISREG(st.st_mode))
            return std::nullopt;
        // A regular file now, put there meanwhile: replaced as one.
        close(o.fd);
        o.fd = -1;
    }
    size_t slash = o.target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : o.target.substr(0, slash + 1);
    std::string name = o.target.substr(folder.size());
    if (name.size() > NAME_MAX)
        return unopened(cannotwrite(path, ENAMETOOLONG));
    // In target's folder, so the rename stays on one file system and is
    // atomic; a name too long for the suffix is cut to fit.
    const std::string suffix = ".XXXXXX";
    if (name.size() + suffix.size() > NAME_MAX)
        name.resize(NAME_MAX - suffix.size());
    o.tmp = folder + name + suffix;
    o.fd = mkostemp(&o.tmp[0], O_CLOEXEC);
    if (o.fd < 0) {
        o.tmp.clear();
        return unopened(cannotwrite(path, errno));
    }
    // mkstemp gives 0600; an output file is an ordinary file.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(o.fd, 0666 & ~mask) != 0) {
        error e = unopened(cannotwrite(path, errno));
        dropoutput(o);
        return e;
    }
    return std::nullopt;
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

std::optional<error> writeoutputpart(outputfile &o, const std::string &text)
{
    bool out = o.path.empty() || o.path == "-";
    if (writeall(out ? STDOUT_FILENO : o.fd, text))
        return std::nullopt;
    return unwritten(out ? std::string("cannot write to standard output: ") + strerror(errno)
                         : cannotwrite(o.path, errno));
}

std::optional<error> writeoutput(outputfile &o, const std::string &text)
{
    if (o.path.empty() || o.path == "-") {
        if (!writeall(STDOUT_FILENO, text))
            return unwritten(std::string("cannot write to standard output: ") + strerror(errno));
        return std::nullopt;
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
            return unwritten("cannot write " + o.path + ": " + o.target + " is no longer a regular file");
        }
        if (rename(o.tmp.c_str(), o.target.c_str()) != 0) {
            ok = false;
            saved = errno;
        } else {
            o.tmp.clear();
        }
    }
    if (ok)
        return std::nullopt;
    dropoutput(o);
    return unwritten(cannotwrite(o.path, saved));
}
