/*
 * Gathers node documents one at a time into a comparison of hosts by group and figure, then marks
 * the outliers. compareadd only collects, because a median needs every host; comparefinish judges
 * once all are in, and comparenodes runs both over a list. compareprovenance comes after that, and
 * after the baseline is filled in, since it explains only hosts that some judgement has already
 * named. The other functions word or count what the comparison holds, and mergestatus turns it
 * into an exit status.
 */
#include "compare/hosts.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/status.h"
#include "judge/outlier.h"
#include "machine/parallel.h"
#include "core/numbers.h"

std::string figureprogram(const std::string &figure)
{
    // The name is cut at its first dot: "a.b.c" gives "a" here and "b.c" in figurekey. Without a
    // dot both return the whole name.
    return figure.substr(0, figure.find('.'));
}

std::string figurekey(const std::string &figure)
{
    size_t dot = figure.find('.');
    return dot == std::string::npos ? figure : figure.substr(dot + 1);
}

// Widens fig's model range by one document's; an open bound stays open.
static void takerange(figurecomparison &fig, const nodefigure &f)
{
    if (!f.rangejudged)
        return;
    if (!fig.hasrange) {
        fig.hasrange = true;
        fig.low = f.low;
        fig.high = f.high;
        return;
    }
    // A bound that one document has and the other leaves open also counts as a difference.
    if (fig.low != f.low || fig.high != f.high)
        fig.rangesdiffer = true;
    // Ranges 1 to 10 and 2 to 12 give 1 to 12. Once a document leaves a bound open it is null in
    // fig, and no later document can close it.
    fig.low = fig.low && f.low ? std::optional<double>(std::min(*fig.low, *f.low)) : std::nullopt;
    fig.high = fig.high && f.high ? std::optional<double>(std::max(*fig.high, *f.high)) : std::nullopt;
}

static void judge(figurecomparison &fig)
{
    // A figure has at least one host.
    std::vector<double> values;
    values.reserve(fig.hosts.size());
    for (const hostmedian &h : fig.hosts)
        values.push_back(h.median);
    center m = medianmad(values);
    fig.clustermedian = m.median;
    fig.mad = m.mad;
    fig.noise = noisefloor(fig.name, m.median);
    // With too few hosts the median, spread and noise are still set, but no host is called an
    // outlier.
    fig.judged = fig.hosts.size() >= JUDGE_MIN_HOSTS;
    for (hostmedian &h : fig.hosts)
        h.outlier = fig.judged && isoutlier(h.median, fig.clustermedian, fig.mad, fig.noise);
}

groupkey groupof(const nodedoc &doc, bool bymodel)
{
    return groupkey{bymodel ? doc.cpumodel : "", doc.kind};
}

std::string groupname(const hostgroup &g)
{
    return g.anymodel ? "every CPU model (" + g.key.kind + ")" : grouptext(g.key);
}

// The place of doc's figure i in c.figures: most documents of a group give
// the same figures in the same order, so the last document's places are
// tried before the look-up.
static size_t figureplace(comparer &k, size_t group, const nodedoc &doc, size_t i)
{
    // Needs one list in k.last for each group, which compareadd adds along with the group.
    std::vector<size_t> &last = k.last[group];
    const std::string &name = doc.figures[i].name;
    if (i < last.size() && k.c.figures[last[i]].name == name)
        return last[i];
    // The current size is the place a new figure will take. If the name is known, emplace keeps
    // the old place and nothing is added.
    auto at = k.index.emplace(std::pair{group, name}, k.c.figures.size());
    if (at.second) {
        figurecomparison fig;
        fig.name = name;
        fig.group = group;
        k.c.figures.push_back(std::move(fig));
    }
    if (last.size() <= i)
        last.resize(i + 1);
    last[i] = at.first->second;
    return at.first->second;
}

void compareadd(comparer &k, const nodedoc &doc)
{
    comparison &c = k.c;
    // A bad document enters no group, figure or host list. It waits in k.bad, so that
    // comparefinish can put it after the other failures.
    if (!doc.error.empty()) {
        k.bad.push_back({doc.host, doc.file, "", doc.error, "", ""});
        return;
    }
    c.hosts.push_back(doc.host);
    std::array<uint32_t, NPROVENANCE> made;
    for (size_t f = 0; f < NPROVENANCE; f++) {
        std::vector<std::string> &values = c.madevalues[f];
        // Place 0 is taken by the empty string, so index 0 means the document does not give the
        // field. compareprovenance relies on this.
        if (values.empty())
            values.push_back("");
        const std::string &v = doc.made[f];
        if (v.empty()) {
            made[f] = 0;
            continue;
        }
        // Saves the look-up when the value is the one most recently added, as in a run of
        // documents from alike hosts.
        if (values.size() > 1 && v == values.back()) {
            made[f] = (uint32_t)values.size() - 1;
            continue;
        }
        auto at = k.madeindex[f].emplace(v, (uint32_t)values.size());
        if (at.second)
            values.push_back(v);
        made[f] = at.first->second;
    }
    c.made.push_back(made);
    // Built from the address of the stored name, so the entries of c.hosts must stay where they
    // are as later hosts are added.
    hostref host{&c.hosts.back()};
    if (doc.simulated)
        c.simulated.push_back(doc.host);
    // Most documents are of the group of the one before.
    size_t group = k.lastgroup;
    // The test for npos comes first, as there is no group to index before the first document. The
    // model counts only when grouping by model.
    if (group == std::string::npos || c.groups[group].key.kind != doc.kind ||
        (k.bymodel && c.groups[group].key.cpumodel != doc.cpumodel)) {
        groupkey key = groupof(doc, k.bymodel);
        auto g = k.groups.emplace(key, c.groups.size());
        if (g.second) {
            c.groups.push_back(hostgroup{key, !k.bymodel, {}});
            k.last.emplace_back();
        }
        group = k.lastgroup = g.first->second;
    }
    c.groups[group].hosts.push_back(doc.host);
    // c.hosts, c.made and c.groupofhost each gain one entry per good document, so one index means
    // the same host in all three.
    c.groupofhost.push_back(group);
    for (size_t i = 0; i < doc.figures.size(); i++) {
        const nodefigure &f = doc.figures[i];
        // The reference is taken anew for each figure, since figureplace may grow c.figures and
        // move its elements.
        figurecomparison &fig = c.figures[figureplace(k, group, doc, i)];
        hostmedian h{host, f.median, false};
        if (f.rangejudged || f.outside)
            h.model = f.outside ? verdict::outside : verdict::expected;
        if (f.rangejudged) {
            auto range = std::make_pair(f.low, f.high);
            auto known = std::find(fig.ranges.begin(), fig.ranges.end(), range);
            // The place is worked out before the push: when the range is new, it equals the old
            // size, which is where the push puts it. A third distinct range gets 2.
            h.range = (int)(known - fig.ranges.begin());
            if (known == fig.ranges.end())
                fig.ranges.push_back(range);
        }
        fig.hosts.push_back(h);
        takerange(fig, f);
        // A figure that missed its reference is listed with the reference's bounds, otherwise with
        // the model's. The last value tells the two apart.
        if (f.outside && f.missedreference)
            c.outside.push_back({doc.host, f.name, f.median, f.reflow, f.refhigh, true});
        else if (f.outside)
            c.outside.push_back({doc.host, f.name, f.median, f.low, f.high, false});
    }
    for (const nodefailure &f : doc.failures)
        (f.unmeasured ? c.unmeasured : c.failures).push_back({doc.host, doc.file, f.program, f.message, f.reason, f.hint});
    for (const nodeunit &u : doc.units)
        c.units.push_back({host, u});
}

comparison comparefinish(comparer &k)
{
    comparison c = std::move(k.c);
    c.failures.insert(c.failures.end(), k.bad.begin(), k.bad.end());
    // Each figure apart from the others, a million hosts' medians sorted twice.
    eachindex(c.figures.size(), [&](size_t i) { judge(c.figures[i]); });
    // Leaves k empty for reuse, but with bymodel back at its default as well.
    k = comparer();
    return c;
}

comparison comparenodes(const std::vector<nodedoc> &docs, bool bymodel)
{
    comparer k;
    k.bymodel = bymodel;
    for (const nodedoc &doc : docs)
        compareadd(k, doc);
    return comparefinish(k);
}

void compareprovenance(comparison &c)
{
    // Cleared first, so a second call replaces the earlier result.
    c.differs.clear();
    c.differsat.clear();
    std::set<std::string> named;
    for (const figurecomparison &fig : c.figures)
        for (const hostmedian &h : fig.hosts)
            if (h.outlier)
                named.insert(h.host);
    for (const modeloutside &o : c.outside)
        named.insert(o.host);
    for (const figurechange &f : c.baseline.figures)
        for (const hostchange &h : f.hosts)
            if (h.changed)
                named.insert(h.host);
    if (named.empty())
        return;
    // Per group and field, how many hosts give each value, and the values
    // in the order first given, so a tie is broken the same way each time.
    struct tally {
        std::map<uint32_t, size_t> counts;  // by index into c.madevalues
        std::vector<uint32_t> order;
        size_t hosts = 0;
    };
    std::vector<std::array<tally, NPROVENANCE>> tallies(c.groups.size());
    // Bounded by all three lists, so a comparison without provenance gives no tallies.
    for (size_t i = 0; i < c.hosts.size() && i < c.made.size() && i < c.groupofhost.size(); i++)
        for (size_t f = 0; f < NPROVENANCE; f++) {
            uint32_t v = c.made[i][f];
            // A host that does not give the field is left out of t.hosts too, so "9 of 10" counts
            // only hosts that give it.
            if (v == 0)
                continue;
            tally &t = tallies[c.groupofhost[i]][f];
            if (t.counts[v]++ == 0)
                t.order.push_back(v);
            t.hosts++;
        }
    for (size_t i = 0; i < c.hosts.size() && i < c.made.size() && i < c.groupofhost.size(); i++) {
        if (!named.count(c.hosts[i]))
            continue;
        hostdiffers d{c.hosts[i], c.groupofhost[i], {}};
        for (size_t f = 0; f < NPROVENANCE; f++) {
            uint32_t v = c.made[i][f];
            const tally &t = tallies[c.groupofhost[i]][f];
            if (v == 0)
                continue;
            std::optional<uint32_t> common;
            size_t most = 0;
            // Going by first appearance with a strict comparison, the value given first wins a
            // tie.
            for (uint32_t o : t.order)
                if (t.counts.at(o) > most) {
                    most = t.counts.at(o);
                    common = o;
                }
            // Only a value rarer than the commonest differs: with 9 hosts giving one value and 1
            // another, that one is reported, but at 5 and 5 neither side is.
            if (common && t.counts.at(v) < most)
                d.fields.push_back({f, c.madevalues[f][v], c.madevalues[f][*common], most, t.hosts});
        }
        if (!d.fields.empty()) {
            // The place is noted before the push, while size() is still the index of the new entry
            // and d has not been moved from.
            c.differsat[d.host] = c.differs.size();
            c.differs.push_back(std::move(d));
        }
    }
}

const hostdiffers *differsof(const comparison &c, const std::string &host)
{
    // The pointer leads into c.differs, so another compareprovenance on c makes it stale.
    auto at = c.differsat.find(host);
    return at == c.differsat.end() ? nullptr : &c.differs[at->second];
}

std::string differtext(const provenancediff &d)
{
    return std::string(PROVENANCEFIELDS[d.field].words) + " " + d.value + " (" + std::to_string(d.grouphosts) +
           " of " + std::to_string(d.hosts) + " in its group: " + d.groupvalue + ")";
}

std::string differstext(const comparison &c, const std::string &host)
{
    const hostdiffers *d = differsof(c, host);
    // A host without differences gives an empty text, as the loop tests d first.
    std::string t;
    for (size_t i = 0; d && i < d->fields.size(); i++)
        t += (i ? "; " : "") + differtext(d->fields[i]);
    return t;
}

std::string unitname(const hostunit &u)
{
    return u.host.str() + ":" + cpulisttext(u.unit.cpus);
}

size_t countunits(const comparison &c)
{
    size_t n = 0;
    // Adds up CPUs, not entries: a unit of 8 CPUs counts as 8.
    for (const hostunit &u : c.units)
        n += u.unit.cpus.size();
    return n;
}

std::string unitfault(const nodeunit &u)
{
    return u.reason.empty() ? u.fault : u.fault + ": " + u.reason;
}

std::string unitmedian(const nodeunit &u)
{
    if (u.median)
        return brief(*u.median);
    // Without a median the range stands in, as a single number when both ends are equal. With only
    // one end known the text is "-".
    if (u.low && u.high)
        return *u.low == *u.high ? brief(*u.low) : brief(*u.low) + " to " + brief(*u.high);
    return "-";
}

size_t countoutliers(const comparison &c)
{
    size_t n = 0;
    // Figures are counted, not hosts: a host that is an outlier on three figures adds 3.
    for (const figurecomparison &fig : c.figures)
        for (const hostmedian &h : fig.hosts)
            n += h.outlier;
    return n;
}

size_t countoutsidehosts(const comparison &c)
{
    // A host counts where its name differs from the entry before, so a, a, b gives 2.
    size_t n = 0;
    // The list is in input order, a host's entries together.
    for (size_t i = 0; i < c.outside.size(); i++)
        n += i == 0 || c.outside[i].host != c.outside[i - 1].host;
    return n;
}

int mergestatus(const comparison &c)
{
    // A host that could not count passed nothing either.
    return countoutliers(c) || !c.outside.empty() || !c.failures.empty() || !c.unmeasured.empty() ||
                   !c.units.empty() ||
                   countchanged(c.baseline) || countmoved(c.baseline)
               ? EXIT_OUTSIDE
               : EXIT_OK;
}
