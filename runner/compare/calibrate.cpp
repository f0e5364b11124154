#include "compare/calibrate.h"

#include "compare/hosts.h"

#include <map>
#include <set>

// Whether a figure of a document lies outside the range it was judged by.
static bool outsidemodel(const nodefigure &f)
{
    return f.rangejudged && ((f.low && f.median < *f.low) || (f.high && f.median > *f.high));
}

// The hosts among docs, one group's, that merge would call outliers on any
// figure.
static std::set<std::string> outliers(const std::vector<const nodedoc *> &docs, bool bymodel)
{
    std::vector<nodedoc> copies;
    for (const nodedoc *d : docs)
        copies.push_back(*d);
    std::set<std::string> odd;
    for (const figurecomparison &fig : comparenodes(copies, bymodel).figures)
        for (const hostmedian &h : fig.hosts)
            if (h.outlier)
                odd.insert(h.host);
    return odd;
}

// Why run's reader would refuse a references file of g alone, or nothing.
static std::optional<error> refused(const referencegroup &g)
{
    referenceset one;
    one.groups.push_back(g);
    result<referenceset> back = parsereferences(formatreferences(one));
    if (back)
        return std::nullopt;
    error e = back.failure();
    // The one group's number says nothing here.
    const std::string first = "group 1: ";
    if (e.message.compare(0, first.size(), first) == 0)
        e.message.erase(0, first.size());
    return e;
}

// Leaves out of g what run would not read back, as its reader says, and
// says so: the whole group when its CPU model or kind would not do, else
// each figure that would not (a bound past what a double holds from
// extreme medians, a name too long). False when nothing of g is left.
static bool readsback(referencegroup &g, const std::string &name, std::vector<std::string> &notes)
{
    referencegroup bare = g;
    bare.figures.clear();
    if (std::optional<error> why = refused(bare)) {
        notes.push_back(name + ": left out, as run would refuse it: " + why->message);
        return false;
    }
    for (auto it = g.figures.begin(); it != g.figures.end();) {
        referencegroup alone = bare;
        alone.figures.insert(*it);
        std::optional<error> why = refused(alone);
        if (!why) {
            ++it;
            continue;
        }
        notes.push_back(name + ": " + it->first + " left out, as run would refuse it: " + why->message);
        it = g.figures.erase(it);
    }
    return !g.figures.empty();
}

referenceset calibrate(const std::vector<nodedoc> &docs, bool bymodel, const std::string &made,
                       std::vector<std::string> &notes)
{
    std::map<groupkey, std::vector<const nodedoc *>> groups;
    for (const nodedoc &d : docs) {
        if (!d.failures.empty()) {
            notes.push_back(d.host + " left out: " + d.failures[0].program + " failed");
            continue;
        }
        const nodefigure *outside = nullptr;
        for (const nodefigure &f : d.figures)
            if (!outside && outsidemodel(f))
                outside = &f;
        if (outside) {
            notes.push_back(d.host + " left out: " + outside->name + " outside the model");
            continue;
        }
        groups[{bymodel ? d.cpumodel : "", d.kind}].push_back(&d);
    }
    referenceset s;
    s.made = made;
    for (const auto &[key, members] : groups) {
        std::set<std::string> odd = outliers(members, bymodel);
        std::vector<const nodedoc *> healthy;
        for (const nodedoc *d : members)
            if (odd.count(d->host))
                notes.push_back(d->host + " left out: an outlier among its group's hosts");
            else
                healthy.push_back(d);
        std::string name = bymodel ? grouptext(key) : "every CPU model (" + key.kind + ")";
        if (healthy.size() < REFERENCE_MIN_HOSTS) {
            notes.push_back(name + ": " + std::to_string(healthy.size()) + " healthy hosts, fewer than " +
                            std::to_string(REFERENCE_MIN_HOSTS) + ": no reference");
            continue;
        }
        // The derived figures the model judges, as the documents did.
        std::map<std::string, std::vector<double>> medians;
        for (const nodedoc *d : healthy)
            for (const nodefigure &f : d->figures)
                if (f.rangejudged)
                    medians[f.name].push_back(f.median);
        referencegroup g;
        g.key = key;
        g.anymodel = !bymodel;
        for (const auto &[figure, values] : medians)
            if (values.size() >= REFERENCE_MIN_HOSTS)
                g.figures[figure] = makereference(figure, values);
        if (g.figures.empty()) {
            notes.push_back(name + ": no judged figure on " + std::to_string(REFERENCE_MIN_HOSTS) +
                            " healthy hosts: no reference");
            continue;
        }
        if (!readsback(g, name, notes))
            continue;
        s.groups.push_back(g);
    }
    return s;
}
