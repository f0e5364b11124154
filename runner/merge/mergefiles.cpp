/*
 * Turns paths, folders and lists into document sources, and reads one source at a time. addpath
 * records either a path or a name inside a folder it keeps open, and addlist feeds it line by
 * line. readsource opens the entry through that folder's descriptor, so closesources may run only
 * after the last read. A folder that cannot be read becomes a source with its error set, which
 * passes through readsource as a failed document.
 */
#include "mergefiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string visiblename(const std::string &name)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up out of the first test, so UTF-8 names pass
    // unchanged. A newline, 0x0a, becomes \x0a.
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == 0x7f) {
            out += "\\x";
            out += HEX[ch >> 4];
            out += HEX[ch & 15];
        } else {
            out += (char)ch;
        }
    }
    return out;
}

static bool isdocumentname(const char *name)
{
    size_t n = strlen(name);
    // The length test comes before name + n - 5, which would otherwise point before the start of a
    // short name.
    return name[0] != '.' && n > 5 && strcmp(name + n - 5, ".json") == 0;
}

// A folder named that cannot be read stands for one failed document.
static void unreadable(docsources &s, const std::string &path, int error)
{
    docsource d;
    d.file = visiblename(path);
    d.error = std::string("cannot read the folder: ") + strerror(error);
    s.docs.push_back(d);
}

void addpath(docsources &s, const std::string &path)
{
    // The folder named is followed as named (a link to it included); only
    // what is inside it is taken with care.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved because the stat below may overwrite errno.
        int error = errno;
        struct stat st;
        // Not a folder: a file, which reading names the fault of.
        if (error != ENOTDIR && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            unreadable(s, path, error);
            return;
        }
        docsource d;
        d.file = visiblename(path);
        d.path = path;
        s.docs.push_back(d);
        return;
    }
    // fdopendir takes its descriptor; the entries are opened through fd.
    int entries = dup(fd);
    DIR *dir = entries < 0 ? nullptr : fdopendir(entries);
    if (!dir) {
        unreadable(s, path, errno);
        if (entries >= 0)
            close(entries);
        close(fd);
        return;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent *e = readdir(dir)) {
        if (isdocumentname(e->d_name))
            names.push_back({e->d_name, e->d_type});
        errno = 0;
    }
    // Taken before closedir, which may change errno. After an error the names found so far are
    // dropped, so the folder counts as one failed document and not as a shorter list.
    int error = errno;
    closedir(dir);
    if (error) {
        unreadable(s, path, error);
        close(fd);
        return;
    }
    std::sort(names.begin(), names.end());
    std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (const auto &[name, type] : names) {
        // A folder among them holds documents of its own, not one.
        if (type == DT_DIR)
            continue;
        struct stat st;
        // Some file systems do not report entry types; only then is a stat spent on the entry.
        // Entries that are not folders stay in, links included, and are left to readfolderentry.
        if (type == DT_UNKNOWN && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            continue;
        docsource d;
        d.file = visiblename(prefix + name);
        // All entries of the folder share this descriptor, and each holds only its name, not a
        // full path.
        d.dirfd = fd;
        d.name = name;
        s.docs.push_back(d);
    }
    // Hands fd over to closesources, even when the folder held no documents.
    s.folders.push_back(fd);
}

bool addlist(docsources &s, const std::string &list, std::string &error)
{
    size_t pos = 0, line = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos)
            end = list.size();
        // Empty lines are counted too, so the number in a message matches the list as an editor
        // shows it.
        line++;
        std::string path = list.substr(pos, end - pos);
        pos = end + 1;
        if (path.empty())
            continue;
        // The path is later passed as a C string, which would end at the NUL and name something
        // else.
        if (path.find('\0') != std::string::npos) {
            error = "line " + std::to_string(line) + " has a NUL byte, which no path has";
            return false;
        }
        // PATH_MAX includes the terminating NUL, so a path of exactly that length is already too
        // long.
        if (path.size() >= PATH_MAX) {
            error = "line " + std::to_string(line) + " is longer than any path";
            return false;
        }
        addpath(s, path);
    }
    return true;
}

nodedoc readsource(const docsource &d)
{
    nodedoc doc;
    if (!d.error.empty()) {
        doc.file = d.file;
        doc.error = d.error;
        return doc;
    }
    doc = d.dirfd >= 0 ? readfolderentry(d.dirfd, d.name, d.file) : readnodedoc(d.path);
    // Both kinds of source end up with the escaped name, whatever the reader put there.
    doc.file = d.file;
    return doc;
}

void closesources(docsources &s)
{
    for (int fd : s.folders)
        close(fd);
    // Emptying the list keeps a second call from closing descriptors that may by then belong to
    // something else.
    s.folders.clear();
}

// A list of a million paths is about 100 MB.
const size_t MAXLIST = 1024 * 1024 * 1024;

// The whole of a --files-from list: a file, or standard input for "-".
bool readlist(const std::string &name, std::string &text, std::string &error)
{
    int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    int saved = errno;
    bool ok = fd >= 0 && readupto(fd, MAXLIST, text, saved);
    // Leaves standard input open, and skips the -1 of a failed open.
    if (fd > STDIN_FILENO)
        close(fd);
    if (!ok)
        error = "cannot read the list " + visiblename(name) + ": " + strerror(saved);
    else if (text.size() > MAXLIST)
        error = visiblename(name) + ": larger than 1 GiB, which no list of documents is";
    return ok && text.size() <= MAXLIST;
}
