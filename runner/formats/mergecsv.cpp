// merge's CSV: a row per host and figure, then the failures, the units at
// fault, the baseline and the provenance that differs.
#include "formats/mergeformat.h"

#include "formats/formats.h"
#include "judge/outlier.h"
#include "judge/verdict.h"
#include "core/numbers.h"

void mergecsv(const comparison &c, const outputsink &emit)
{
    std::string out = csvrow({"figure", "host", "median", "cluster_median", "deviation", "outlier", "model",
                              "model_low", "model_high", "group"});
    auto bound = [](const std::optional<double> &b) { return b ? shortest(*b) : std::string(); };
    // A row per host and figure, a million hosts' worth: slices of each
    // figure's rows on every CPU, written in order as they are made.
    eachslice(slicesof(c, std::string::npos), [&](const slice &sl) {
        const figurecomparison &fig = c.figures[sl.figure];
        std::string text;
        // The figure's own fields are made once, and a row's fields but
        // the host's are numbers and words that CSV never quotes.
        std::string name = csvrow({fig.name});
        name.resize(name.size() - 2);
        std::string center = "," + shortest(fig.clustermedian) + ",";
        std::vector<std::string> ranges;
        for (const auto &[low, high] : fig.ranges)
            ranges.push_back("," + bound(low) + "," + bound(high));
        std::string group = csvrow({groupname(c.groups[fig.group])});
        group = "," + group.substr(0, group.size() - 2);
        // About a row's length, so that the text is not copied as it grows.
        text.reserve((sl.last - sl.first) * (name.size() + center.size() + group.size() + 80));
        for (size_t i = sl.first; i < sl.last; i++) {
            const hostmedian &h = fig.hosts[i];
            std::optional<double> d = deviationpercent(h.median, fig.clustermedian);
            std::string host = csvrow({h.host});
            text += name;
            text += ',';
            text.append(host, 0, host.size() - 2);
            text += ',';
            text += shortest(h.median);
            text += center;
            if (d)
                text += brief(*d);
            text += !fig.judged ? ",unjudged," : h.outlier ? ",yes," : ",no,";
            if (h.model != verdict::unjudged)
                text += verdictname(h.model);
            text += h.range >= 0 ? ranges[h.range] : ",,";
            text += group;
            text += "\r\n";
        }
        return text;
    }, [&](const slice &, std::string &text) {
        out += text;
        if (out.size() > (1 << 20))
            emit(out);
    });
    // As in run's CSV, a failure is a row of its own, with the message in
    // the value's place; a bad document's is document.failure.
    for (const hostfailure &f : c.failures)
        out += csvrow({(f.program.empty() ? "document" : f.program) + ".failure", f.host,
                       trimmed(failuremessage(f)), "", "", "", "", "", "", ""});
    for (const hostfailure &f : c.unmeasured)
        out += csvrow({f.program + ".unmeasured", f.host, trimmed(failuremessage(f)), "", "", "", "", "", "", ""});
    // A unit at fault names itself host:cpu in the host's place, its fault
    // in the outlier column's.
    for (const hostunit &u : c.units)
        out += csvrow({u.unit.program + "." + (u.unit.figure.empty() ? "failure" : u.unit.figure), unitname(u),
                       u.unit.median ? shortest(*u.unit.median) : "", "", "", "unit " + u.unit.fault, "", "", "", ""});
    // Against the baseline, a row per host and figure with the earlier
    // median in the median's place and the change in the deviation's.
    for (const figurechange &f : c.baseline.figures)
        for (const hostchange &h : f.hosts)
            out += csvrow({f.figure + ".baseline", h.host, shortest(h.before), "", h.change ? brief(*h.change) : "",
                           !f.judged ? "unjudged" : h.changed ? "changed" : f.moved ? "moved" : "no", "", "", "",
                           grouptext(f.group)});
    for (const notcomparedlist &l : notcompared(c.baseline))
        for (const std::string &host : *l.hosts)
            out += csvrow({"baseline", host, "", "", "", l.key, "", "", "", ""});
    // A host at fault whose provenance differs from its group's: a row per
    // field, its value in the median's place, the group's most common in
    // the cluster median's, how many of the group have that in the
    // deviation's.
    for (const hostdiffers &d : c.differs)
        for (const provenancediff &f : d.fields)
            out += csvrow({std::string("provenance.") + PROVENANCEFIELDS[f.field].key, d.host, f.value, f.groupvalue,
                           std::to_string(f.grouphosts) + " of " + std::to_string(f.hosts), "differs", "", "", "",
                           groupname(c.groups[d.group])});
    emit(out);
}

std::string mergecsv(const comparison &c) { return whole(mergecsv, c); }
