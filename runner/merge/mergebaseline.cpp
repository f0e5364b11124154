/*
 * Compares today's documents with earlier ones of the same hosts, and finds those earlier
 * documents. readbaselines turns paths, folders and lists into parsed documents; comparebaseline
 * reduces them to one earlier median per host and figure and sets today's median against it.
 * Changes are then judged within groups of one CPU model and kind, which separates a host that
 * changed unlike its peers from a figure that moved for the group as a whole. The counting and
 * text functions read that result.
 */
#include "mergebaseline.h"

#include "judge/outlier.h"
#include "numbers.h"
#include "stats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>

// Works in two passes: the first pairs each host's figures with its own past, the second judges
// each figure over its hosts. The second needs the complete host lists, since the median and
// spread come from them.
baselinecomparison comparebaseline(const std::vector<nodedoc> &docs, const std::vector<nodedoc> &earlier)
{
    baselinecomparison b;
    b.given = true;
    b.documents = earlier.size();
    // Each host's earlier medians by figure, and its earliest time.
    std::map<std::string, std::map<std::string, std::vector<figure>>> past;
    std::map<std::string, std::string> first;
    for (const nodedoc &e : earlier) {
        std::map<std::string, std::vector<figure>> &mine = past[e.host];
        for (const nodefigure &f : e.figures)
            mine[f.name].push_back(f.median);
        std::string &t = first[e.host];
        if (!e.time.empty() && (t.empty() || e.time < t))
            t = e.time;
    }
    std::map<std::pair<groupkey, std::string>, size_t> index;
    for (const nodedoc &d : docs) {
        auto mine = past.find(d.host);
        if (mine == past.end()) {
            // A host without any earlier document is only listed as new; it adds nothing to the
            // figures.
            b.newhosts.push_back(d.host);
            continue;
        }
        for (const nodefigure &f : d.figures) {
            auto was = mine->second.find(f.name);
            if (!f.rangejudged || was == mine->second.end())
                continue;
            // The position offered is the one a new entry would get. If the key is already there,
            // emplace keeps the old position and nothing is appended.
            auto at = index.emplace(std::pair{groupkey{d.cpumodel, d.kind}, f.name}, b.figures.size());
            if (at.second)
                b.figures.push_back(figurechange{groupkey{d.cpumodel, d.kind}, f.name, {}, {}, false, false, ""});
            figurechange &fc = b.figures[at.first->second];
            hostchange h;
            h.host = d.host;
            // Never an empty median: a name enters the host's map only together with a first
            // value.
            h.before = *median(was->second);
            h.now = f.median;
            // Has no value when the earlier median is 0; such a host stays in the list but gives
            // no ratio below.
            h.change = deviationpercent(h.now, h.before);
            fc.hosts.push_back(h);
            // The first ten characters of the time serve as the date; since ends up as the
            // earliest of them among the figure's hosts.
            std::string date = first[d.host].substr(0, 10);
            if (!date.empty() && (fc.since.empty() || date < fc.since))
                fc.since = date;
        }
    }
    for (figurechange &fc : b.figures) {
        // As ratios, now over before, so the outlier rule's 5 % floor is 5
        // points of change.
        std::vector<double> ratios;
        for (const hostchange &h : fc.hosts)
            if (h.change)
                ratios.push_back(1 + *h.change / 100);
        // Counts the ratios, not the hosts, so hosts without a percentage do not help to reach the
        // minimum.
        fc.judged = ratios.size() >= JUDGE_MIN_HOSTS;
        if (!fc.judged)
            continue;
        centre c = medianmad(ratios);
        // A host is measured against its group's median ratio, not against 1. With enough hosts,
        // ratios of 1.01 four times and 1.20 once give a median of 1.01, and only the last host is
        // changed. If all were 1.10, none would be, but medianchange would be 10.
        for (hostchange &h : fc.hosts)
            h.changed = h.change && isoutlier(1 + *h.change / 100, c.median, c.mad);
        fc.medianchange = (c.median - 1) * 100;
        // The size alone counts, so a drop moves a figure as much as a rise; a change of exactly
        // MOVED_PERCENT does not.
        fc.moved = std::fabs(*fc.medianchange) > MOVED_PERCENT;
    }
    return b;
}

// Counts pairs of host and figure: a host that changed in two figures counts twice.
size_t countchanged(const baselinecomparison &b)
{
    size_t n = 0;
    for (const figurechange &f : b.figures)
        for (const hostchange &h : f.hosts)
            n += h.changed;
    return n;
}

size_t countmoved(const baselinecomparison &b)
{
    size_t n = 0;
    for (const figurechange &f : b.figures)
        n += f.moved;
    return n;
}

std::string movedtext(const figurechange &f)
{
    // A negative number brings its own sign, so only the plus is added. Without a median change
    // the text shows zero.
    double c = f.medianchange.value_or(0);
    return (c >= 0 ? "+" : "") + fixed(c, 1) + " %" + (f.since.empty() ? "" : " since " + f.since);
}

// A list of paths is at most this large: 100,000 paths of 600 bytes.
static const std::streamsize MAXLIST = 64 << 20;

// The .json files directly in folder, in name order; dot files and what
// is not a regular file (links not followed) are passed over.
static bool folderdocs(const std::string &folder, std::vector<std::string> &paths, std::string &error)
{
    DIR *d = opendir(folder.c_str());
    if (!d) {
        error = "cannot read baseline " + folder + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        // The length is tested first so that size() - 5 cannot wrap around; it also rules out a
        // bare ".json".
        if (name[0] == '.' || name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0 ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    // folder.back() needs a non-empty name, which holds because the caller's stat has already
    // succeeded on it.
    for (const std::string &n : names)
        paths.push_back(folder + (folder.back() == '/' ? "" : "/") + n);
    return true;
}

bool readbaselines(const std::vector<std::string> &given, const std::vector<std::string> &lists,
                   std::vector<nodedoc> &earlier, std::string &error)
{
    std::vector<std::string> paths = given;
    for (const std::string &list : lists) {
        std::ifstream in(list, std::ios::binary);
        // One byte more than the limit is asked for, so a list that is too large shows by its
        // size.
        std::string text(MAXLIST + 1, '\0');
        if (in)
            in.read(&text[0], MAXLIST + 1);
        // A list shorter than the buffer sets the end-of-file and fail bits together, which is
        // fine; failing without end of file means it could not be opened or read.
        if (!in && !in.eof()) {
            error = "cannot read baseline list " + list;
            return false;
        }
        text.resize(in.gcount());
        if ((std::streamsize)text.size() > MAXLIST) {
            error = "baseline list " + list + " is larger than 64 MiB";
            return false;
        }
        size_t at = 0;
        while (at < text.size()) {
            // A last line without a newline ends at the end of the text. "a\n\nb" gives a and b,
            // the empty line being skipped.
            size_t end = std::min(text.find('\n', at), text.size());
            if (end > at)
                paths.push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const std::string &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            error = "cannot read baseline " + path + ": " + strerror(errno);
            return false;
        }
        std::vector<std::string> files;
        // For a file, the comma expression adds the path and yields false, so only a folder that
        // cannot be read returns here.
        if (S_ISDIR(st.st_mode) ? !folderdocs(path, files, error) : (files.push_back(path), false))
            return false;
        for (const std::string &f : files) {
            nodedoc doc = readnodedoc(f);
            if (doc.error.empty())
                earlier.push_back(doc);
            else
                fprintf(stderr, "papiprobes: merge: baseline %s: %s (left out)\n", doc.file.c_str(),
                        doc.error.c_str());
        }
    }
    // Single bad documents were only reported and left out; it becomes an error when none remains,
    // as with folders that hold no .json file.
    if (earlier.empty()) {
        error = "no earlier document could be read";
        return false;
    }
    return true;
}
