#include "documents/find.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "machine/parallel.h"

std::string visiblename(const std::string &name)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        unsigned char ch = (unsigned char)name[i];
        // A file name is bytes; what every output writes is UTF-8.
        size_t n = utf8length(name, i);
        if (n == 0 || iscontrol(ch)) {
            out += "\\x";
            out += HEX[ch >> 4];
            out += HEX[ch & 15];
            i++;
        } else {
            out.append(name, i, n);
            i += n;
        }
    }
    return out;
}

static bool isdocumentname(const char *name)
{
    size_t n = strlen(name);
    return name[0] != '.' && n > 5 && strcmp(name + n - 5, ".json") == 0;
}

// A document that cannot even be opened: a folder that cannot be read, a
// line of a list that no path can be.
static void unreadable(docsources &s, const std::string &shown, const std::string &why)
{
    docsource d;
    d.name = shown;
    d.error = why;
    s.docs.push_back(std::move(d));
}

// Whether addpath may find path a folder (or one it cannot read): what
// is no folder now is a document, whatever it is by the time it is read.
static bool mayfolder(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    struct stat st;
    return errno != ENOTDIR && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void addpath(docsources &s, const std::string &path)
{
    // The folder named is followed as named (a link to it included); only
    // what is inside it is taken with care.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        struct stat st;
        // Not a folder: a file, which reading names the fault of.
        if (error != ENOTDIR && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            unreadable(s, visiblename(path), std::string("cannot read the folder: ") + strerror(error));
            return;
        }
        docsource d;
        d.name = path;
        s.docs.push_back(std::move(d));
        return;
    }
    // fdopendir takes its descriptor; the entries are looked at through fd.
    int entries = dup(fd);
    DIR *dir = entries < 0 ? nullptr : fdopendir(entries);
    if (!dir) {
        unreadable(s, visiblename(path), std::string("cannot read the folder: ") + strerror(errno));
        if (entries >= 0)
            close(entries);
        close(fd);
        return;
    }
    // Each name is held once, in the list of documents, and sorted there.
    size_t first = s.docs.size();
    int folder = (int)s.folders.size();
    errno = 0;
    while (dirent *e = readdir(dir)) {
        struct stat st;
        // A folder among them holds documents of its own, not one.
        if (!isdocumentname(e->d_name) || e->d_type == DT_DIR ||
            (e->d_type == DT_UNKNOWN && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
            errno = 0;
            continue;
        }
        docsource d;
        d.name = e->d_name;
        d.folder = folder;
        s.docs.push_back(std::move(d));
        errno = 0;
    }
    int error = errno;
    closedir(dir);
    close(fd);
    if (error) {
        s.docs.resize(first);
        unreadable(s, visiblename(path), std::string("cannot read the folder: ") + strerror(error));
        return;
    }
    std::sort(s.docs.begin() + first, s.docs.end(),
              [](const docsource &a, const docsource &b) { return a.name < b.name; });
    if (s.docs.size() > first)
        s.folders.push_back(path.empty() || path.back() == '/' ? path : path + "/");
}

// A list of a million paths is about 100 MB.
const size_t MAXLIST = 1024 * 1024 * 1024;

std::optional<error> addlist(docsources &s, const std::string &name)
{
    int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return error{"cannot read the list " + visiblename(name) + ": " + strerror(errno), EXIT_USAGE};
    // Read as it comes, a line at a time: what is kept is the paths, and
    // of a line no path can be, its number.
    std::string line;
    size_t lineno = 0, total = 0;
    size_t first = s.docs.size();
    std::vector<size_t> lines;  // the paths' places in s.docs
    bool nul = false, toolong = false;
    auto endline = [&]() {
        lineno++;
        std::string where = visiblename(name) + ":" + std::to_string(lineno);
        if (nul)
            unreadable(s, where, "line " + std::to_string(lineno) + " has a NUL byte, which no path has");
        else if (toolong)
            unreadable(s, where, "line " + std::to_string(lineno) + " is longer than any path");
        else if (!line.empty()) {
            // A path for now; whether it is a folder is asked below.
            docsource d;
            d.name = line;
            lines.push_back(s.docs.size());
            s.docs.push_back(std::move(d));
        }
        line.clear();
        nul = toolong = false;
    };
    char buf[65536];
    int saved = 0;
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            saved = errno;
        if (n <= 0)
            break;
        total += (size_t)n;
        if (total > MAXLIST)
            break;
        for (ssize_t i = 0; i < n;) {
            const char *nl = (const char *)memchr(buf + i, '\n', (size_t)(n - i));
            size_t end = nl ? (size_t)(nl - buf) : (size_t)n;
            if (memchr(buf + i, '\0', end - i))
                nul = true;
            if (!toolong && line.size() + (end - i) >= PATH_MAX)
                toolong = true;
            if (!toolong)
                line.append(buf + i, end - i);
            i = (ssize_t)end;
            if (nl) {
                endline();
                i++;
            }
        }
    }
    if (fd > STDIN_FILENO)
        close(fd);
    if (saved)
        return error{"cannot read the list " + visiblename(name) + ": " + strerror(saved), EXIT_USAGE};
    if (total > MAXLIST)
        return error{visiblename(name) + ": larger than 1 GiB, which no list of documents is", EXIT_USAGE};
    if (!line.empty() || nul || toolong)
        endline();
    // Which paths are folders, asked on every CPU: one at a time, a million
    // paths took seconds before the first document was read. A folder,
    // rare in a list, then stands for its documents as addpath gives them.
    std::vector<char> folder(lines.size());
    eachindex(lines.size(), [&](size_t i) { folder[i] = mayfolder(s.docs[lines[i]].name); });
    if (std::find(folder.begin(), folder.end(), 1) == folder.end())
        return std::nullopt;
    std::vector<docsource> listed(std::make_move_iterator(s.docs.begin() + (ptrdiff_t)first),
                                  std::make_move_iterator(s.docs.end()));
    s.docs.resize(first);
    for (size_t i = 0, l = 0; i < listed.size(); i++) {
        bool path = l < lines.size() && lines[l] == first + i;
        if (path && folder[l++])
            addpath(s, listed[i].name);
        else
            s.docs.push_back(std::move(listed[i]));
    }
    return std::nullopt;
}

std::string sourcefile(const docsources &s, const docsource &d)
{
    if (!d.error.empty())
        return d.name;
    return visiblename(d.folder >= 0 ? s.folders[(size_t)d.folder] + d.name : d.name);
}

nodedoc readsource(const docsources &s, const docsource &d)
{
    std::string file = sourcefile(s, d);
    nodedoc doc;
    if (!d.error.empty()) {
        doc.file = std::move(file);
        doc.error = d.error;
        return doc;
    }
    if (d.folder < 0)
        return readnodedoc(d.name, file);
    // The folder is opened again for each of its documents: held open, a
    // thousand folders would take every descriptor the process may have.
    const std::string &folder = s.folders[(size_t)d.folder];
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        doc.file = std::move(file);
        doc.error = std::string("cannot read the folder: ") + strerror(errno);
        return doc;
    }
    doc = readfolderentry(fd, d.name, file);
    close(fd);
    return doc;
}
