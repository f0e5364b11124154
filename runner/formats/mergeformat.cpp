#include "formats/mergeformat.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "formats/formats.h"
#include "judge/outlier.h"
#include "judge/verdict.h"
#include "machine/parallel.h"
#include "core/text.h"
#include "core/numbers.h"

static std::string pad(const std::string &s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Rows of cells, columns padded to their widest cell, two spaces apart.
// Every cell as a terminal may show it: host names, CPU models and
// figures come from documents other machines wrote.
static std::string columns(std::vector<std::vector<std::string>> rows)
{
    std::vector<size_t> width;
    for (auto &row : rows)
        for (size_t i = 0; i < row.size(); i++) {
            row[i] = visible(row[i]);
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    std::string out;
    for (const auto &row : rows) {
        std::string line = " ";
        for (size_t i = 0; i < row.size(); i++)
            line += " " + (i + 1 < row.size() ? pad(row[i], width[i]) + " " : row[i]);
        out += line + "\n";
    }
    return out;
}

// A program's standard error ends in a line break that a cell does not want.
static std::string trimmed(std::string message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

// A message's further lines indented under its first.
static std::string indentlines(const std::string &message, size_t indent)
{
    std::string out;
    for (char ch : trimmed(message)) {
        out += ch;
        if (ch == '\n')
            out += std::string(indent, ' ');
    }
    return out;
}

std::string joined(const std::vector<std::string> &items, const char *sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? sep : "") + items[i];
    return out;
}

// Gives rows (a heading, then one row per host, the host first) a last
// column with how each row's host's provenance differs from its group's,
// where any row's does; where all agree, nothing.
static void withdiffers(const comparison &c, std::vector<std::vector<std::string>> &rows)
{
    bool any = false;
    for (size_t i = 1; i < rows.size() && !any; i++)
        any = differsof(c, rows[i][0]) != nullptr;
    if (!any)
        return;
    rows[0].push_back("differs from its group");
    for (size_t i = 1; i < rows.size(); i++)
        rows[i].push_back(differstext(c, rows[i][0]));
}

// What changed against the hosts' own past: hosts changed, groups moved,
// hosts new; nothing without --baseline.
static std::string baselinetable(const comparison &c)
{
    const baselinecomparison &b = c.baseline;
    if (!b.given)
        return "";
    std::string out = "Against the baseline (" + plural(b.documents, "earlier document", "earlier documents") + ")\n";
    std::vector<std::vector<std::string>> rows = {{"host", "figure", "earlier", "now", "change", "group change"}};
    for (const figurechange &f : b.figures)
        for (const hostchange &h : f.hosts)
            if (h.changed)
                rows.push_back({h.host, f.figure, brief(h.before), brief(h.now), deviationtext(h.now, h.before),
                                f.medianchange ? deviationtext(1 + *f.medianchange / 100, 1) : "n/a"});
    withdiffers(c, rows);
    out += rows.size() > 1 ? "Changed\n" + columns(rows) : "Changed: none\n";
    rows.clear();
    for (const figurechange &f : b.figures)
        if (f.moved)
            rows.push_back({f.figure, movedtext(f),
                            "(" + grouptext(f.group) + ", " + std::to_string(f.hosts.size()) + " hosts)"});
    out += rows.empty() ? "Moved: none\n" : "Moved\n" + columns(rows);
    for (const notcomparedlist &l : notcompared(b))
        if (!l.hosts->empty())
            out += std::string(l.words) + ": " + visible(joined(*l.hosts, ", ")) + "\n";
    return out;
}

std::string failurehost(const hostfailure &f) { return f.host.empty() ? "-" : f.host; }

std::string failureprogram(const hostfailure &f) { return f.program.empty() ? "-" : f.program; }

std::string failuremessage(const hostfailure &f)
{
    return f.program.empty() ? f.file + ": " + f.message : f.message;
}

std::string failurereason(const hostfailure &f) { return f.reason.empty() ? "-" : f.reason; }

std::string hostsnamed(const std::vector<std::string> &hosts)
{
    const size_t SHOWN = 10;
    std::string s;
    size_t shown = std::min(hosts.size(), SHOWN);
    for (size_t i = 0; i < shown; i++)
        s += (i == 0 ? "" : i + 1 == shown && hosts.size() <= SHOWN ? " and " : ", ") + hosts[i];
    if (hosts.size() > SHOWN)
        s += " and " + std::to_string(hosts.size() - SHOWN) + " more";
    return s;
}

// "for vm1, vm2 and vm3", or "for every failure".
static std::string forwhom(const std::vector<std::string> &hosts, bool every)
{
    return every ? "for every failure" : "for " + hostsnamed(hosts);
}

bool groupjudged(const comparison &c, size_t g)
{
    for (const figurecomparison &fig : c.figures)
        if (fig.group == g && fig.judged)
            return true;
    return false;
}

std::vector<size_t> grouporder(const comparison &c)
{
    std::vector<size_t> order;
    for (bool judged : {true, false})
        for (size_t g = 0; g < c.groups.size(); g++)
            if (groupjudged(c, g) == judged)
                order.push_back(g);
    return order;
}

std::string foldedgroup(const comparison &c, size_t g)
{
    const hostgroup &hg = c.groups[g];
    size_t n = hg.hosts.size();
    std::string why = n < JUDGE_MIN_HOSTS ? "" : ", not judged (no figures)";
    return grouphead(hg) + why + ": " + hostsnamed(hg.hosts);
}

std::vector<failurehint> failurehints(const std::vector<hostfailure> &failures)
{
    std::vector<failurehint> out;
    std::vector<std::vector<std::string>> hosts;
    size_t hinted = 0;
    for (const hostfailure &f : failures) {
        if (f.hint.empty())
            continue;
        hinted++;
        size_t i = 0;
        while (i < out.size() && out[i].hint != f.hint)
            i++;
        if (i == out.size()) {
            out.push_back({f.hint, ""});
            hosts.emplace_back();
        }
        std::string host = failurehost(f);
        if (std::find(hosts[i].begin(), hosts[i].end(), host) == hosts[i].end())
            hosts[i].push_back(host);
    }
    for (size_t i = 0; i < out.size(); i++)
        out[i].forwhom = forwhom(hosts[i], out.size() == 1 && hinted == failures.size());
    return out;
}

std::string modelrangetext(const std::optional<double> &low, const std::optional<double> &high)
{
    std::string range = rangetext(low, high, brief);
    return range.empty() ? "unbounded" : range;
}

// The outliers of group g (all groups when g is npos).
static std::string outlierstable(const comparison &c, size_t g)
{
    std::vector<std::vector<std::string>> rows = {{"host", "figure", "median", "cluster median", "deviation"}};
    size_t more = 0;
    for (const figurecomparison &fig : c.figures) {
        if (g != std::string::npos && fig.group != g)
            continue;
        for (const hostmedian &h : fig.hosts) {
            if (h.outlier && rows.size() > MAXROWS)
                more++;
            else if (h.outlier)
                rows.push_back({h.host, fig.name, brief(h.median), brief(fig.clustermedian),
                                deviationtext(h.median, fig.clustermedian)});
        }
    }
    withdiffers(c, rows);
    return rows.size() > 1 ? "Outliers\n" + columns(rows) + morerows(more, "outlier", "outliers") : "Outliers: none\n";
}

// One line per program: the cluster medians of group g's figures.
static std::string medianslines(const comparison &c, size_t g)
{
    std::vector<std::string> programs;
    for (const figurecomparison &fig : c.figures)
        if (fig.group == g && std::find(programs.begin(), programs.end(), figureprogram(fig.name)) == programs.end())
            programs.push_back(figureprogram(fig.name));
    std::string out = programs.empty() ? "Cluster medians: none\n" : "Cluster medians\n";
    std::vector<std::vector<std::string>> rows;
    for (const std::string &p : programs) {
        std::vector<std::string> items;
        for (const figurecomparison &fig : c.figures) {
            if (fig.group != g || figureprogram(fig.name) != p)
                continue;
            std::string item = figurekey(fig.name) + " " + brief(fig.clustermedian);
            if (!fig.judged)
                item += " (not judged: " + plural(fig.hosts.size(), "host", "hosts") + ")";
            items.push_back(item);
        }
        rows.push_back({p, joined(items, ", ")});
    }
    return out + columns(rows);
}

std::string grouphead(const hostgroup &g)
{
    size_t n = g.hosts.size();
    return "Group " + groupname(g) + ": " + plural(n, "host", "hosts") +
           (n < JUDGE_MIN_HOSTS ? ", not judged (fewer than " + std::to_string(JUDGE_MIN_HOSTS) + ")" : "");
}

std::string outsiderange(const modeloutside &o)
{
    return (o.reference ? "site reference " : "") + modelrangetext(o.low, o.high);
}

std::string morerows(size_t more, const char *one, const char *many)
{
    return more ? "  and " + std::to_string(more) + " more " + (more == 1 ? one : many) +
                      ", every one in -f json and -f csv\n"
                : std::string();
}

std::string mergetable(const comparison &c)
{
    std::string out;
    // With one group, as it always was; with several, each its own
    // outliers and medians under its heading, then what is every host's.
    // The judged groups first; one that is not judged (too few hosts, or
    // none with a figure) is one line of its hosts after them.
    bool several = c.groups.size() > 1;
    if (several) {
        // At most MAXGROUPS groups, judged or folded, then a count of the rest.
        std::vector<size_t> order = grouporder(c);
        size_t shown = std::min(order.size(), MAXGROUPS);
        for (size_t k = 0; k < shown; k++) {
            size_t g = order[k];
            out += groupjudged(c, g) ? visible(grouphead(c.groups[g])) + "\n" + outlierstable(c, g) + medianslines(c, g)
                                     : visible(foldedgroup(c, g)) + "\n";
        }
        if (shown < order.size()) {
            std::vector<bool> hiddengroup(c.groups.size(), false);
            for (size_t k = shown; k < order.size(); k++)
                hiddengroup[order[k]] = true;
            size_t hidden = 0;
            for (const figurecomparison &fig : c.figures)
                if (hiddengroup[fig.group])
                    for (const hostmedian &h : fig.hosts)
                        hidden += h.outlier;
            size_t more = order.size() - shown;
            out += "And " + plural(more, "more group", "more groups") + ", with " + plural(hidden, "outlier", "outliers") +
                   ", every one in -f json and -f csv\n";
        }
    } else {
        out += outlierstable(c, std::string::npos);
    }
    std::vector<std::vector<std::string>> rows = {{"host", "figure", "median", "range"}};
    for (size_t i = 0; i < c.outside.size() && i < MAXROWS; i++) {
        const modeloutside &o = c.outside[i];
        rows.push_back({o.host, o.figure, brief(o.median), outsiderange(o)});
    }
    withdiffers(c, rows);
    out += rows.size() > 1 ? "Outside the model\n" + columns(rows) +
                                 morerows(c.outside.size() - (rows.size() - 1), "figure outside", "figures outside")
                           : "Outside the model: none\n";

    // Failures, then, apart, the hosts that could not count at all; the
    // reason's column where a document gave one (older runners' and bad
    // documents give none), and each hint once, with the hosts it is for.
    // At most MAXROWS rows each, then a count of the rest.
    auto failurelist = [&](const std::vector<hostfailure> &list, const std::string &title) {
        bool reasons =
            std::any_of(list.begin(), list.end(), [](const hostfailure &f) { return !f.reason.empty(); });
        rows = {{"host", "program", reasons ? "reason" : "", "message"}};
        for (size_t i = 0; i < list.size() && i < MAXROWS; i++) {
            const hostfailure &f = list[i];
            rows.push_back({visible(failurehost(f)), visible(failureprogram(f)), reasons ? failurereason(f) : "",
                            visible(trimmed(failuremessage(f)))});
        }
        size_t hostw = 0, progw = 0, reasonw = 0;
        for (const auto &row : rows) {
            hostw = std::max(hostw, row[0].size());
            progw = std::max(progw, row[1].size());
            reasonw = std::max(reasonw, row[2].size());
        }
        size_t reasonat = reasons ? reasonw + 2 : 0;
        out += title + "\n";
        for (const auto &row : rows)
            out += "  " + pad(row[0], hostw) + "  " + pad(row[1], progw) + "  " +
                   (reasons ? pad(row[2], reasonw) + "  " : "") +
                   indentlines(row[3], 2 + hostw + 2 + progw + 2 + reasonat) + "\n";
        out += morerows(list.size() - (rows.size() - 1), "failure", "failures");
        for (const failurehint &h : failurehints(list))
            out += "  hint, " + visible(h.forwhom) + ": " + visible(h.hint) + "\n";
    };
    if (c.failures.empty())
        out += "Failures: none\n";
    else
        failurelist(c.failures, "Failures");
    if (!c.unmeasured.empty())
        failurelist(c.unmeasured, "Unmeasured (no PMU, no permission or counters busy)");

    // Where a node ran on units: each unit at fault as host:cpu.
    if (!c.units.empty()) {
        rows = {{"unit", "program", "figure", "fault", "median"}};
        for (size_t i = 0; i < c.units.size() && i < MAXROWS; i++) {
            const hostunit &u = c.units[i];
            rows.push_back({unitname(u), u.unit.program, u.unit.figure.empty() ? "-" : u.unit.figure,
                            unitfault(u.unit), unitmedian(u.unit)});
        }
        out += "Units at fault\n" + columns(rows) +
               morerows(c.units.size() - (rows.size() - 1), "row of units", "rows of units");
    }
    out += baselinetable(c);

    if (!several)
        out += medianslines(c, 0);
    size_t unjudged = 0;
    for (const figurecomparison &fig : c.figures)
        unjudged += !fig.judged;

    if (!c.simulated.empty())
        out += "Simulated runs, not measurements: " + visible(joined(c.simulated, ", ")) + "\n";
    size_t judged = c.figures.size() - unjudged;
    out += "hosts " + std::to_string(c.hosts.size());
    if (several)
        out += ", groups " + std::to_string(c.groups.size());
    out += ", figures judged " + std::to_string(judged) + " of " + std::to_string(c.figures.size());
    if (unjudged)
        out += " (" + std::to_string(unjudged) + " not judged: fewer than " +
               std::to_string(JUDGE_MIN_HOSTS) + " hosts)";
    out += ", outliers " + std::to_string(countoutliers(c)) + ", hosts outside the model " +
           std::to_string(countoutsidehosts(c)) + ", failures " + std::to_string(c.failures.size());
    if (!c.unmeasured.empty())
        out += ", unmeasured " + std::to_string(c.unmeasured.size());
    if (!c.units.empty())
        out += ", units at fault " + std::to_string(countunits(c));
    if (c.baseline.given)
        out += ", changed " + std::to_string(countchanged(c.baseline)) + ", moved " +
               std::to_string(countmoved(c.baseline)) + ", new " + std::to_string(c.baseline.newhosts.size());
    if (!c.baseline.modelchanged.empty())
        out += ", CPU model changed " + std::to_string(c.baseline.modelchanged.size());
    if (!c.baseline.kindchanged.empty())
        out += ", kind of run changed " + std::to_string(c.baseline.kindchanged.size());
    out += "\n";
    return out;
}

// The hosts of one figure a slice of the output is made of: a million
// hosts' text is made a few slices at a time on every CPU, written, and
// dropped, never held whole.
const size_t SLICE = 16384;

struct slice {
    size_t figure, first, last;
};

// The slices of the figures of group g (every group for npos), in order.
static std::vector<slice> slicesof(const comparison &c, size_t g)
{
    std::vector<slice> out;
    for (size_t i = 0; i < c.figures.size(); i++)
        if (g == std::string::npos || c.figures[i].group == g)
            for (size_t first = 0; first < c.figures[i].hosts.size(); first += SLICE)
                out.push_back({i, first, std::min(first + SLICE, c.figures[i].hosts.size())});
    return out;
}

// Makes the text of each slice on every CPU, a window at a time, and
// gives them to take in order.
static void eachslice(const std::vector<slice> &slices, const std::function<std::string(const slice &)> &make,
                      const std::function<void(const slice &, std::string &)> &take)
{
    const size_t WINDOW = 32;
    std::vector<std::string> texts;
    for (size_t at = 0; at < slices.size(); at += WINDOW) {
        size_t n = std::min(WINDOW, slices.size() - at);
        texts.assign(n, std::string());
        eachindex(n, [&](size_t i) { texts[i] = make(slices[at + i]); });
        for (size_t i = 0; i < n; i++) {
            take(slices[at + i], texts[i]);
            std::string().swap(texts[i]);
        }
    }
}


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
        std::string centre = "," + shortest(fig.clustermedian) + ",";
        std::vector<std::string> ranges;
        for (const auto &[low, high] : fig.ranges)
            ranges.push_back("," + bound(low) + "," + bound(high));
        std::string group = csvrow({groupname(c.groups[fig.group])});
        group = "," + group.substr(0, group.size() - 2);
        // About a row's length, so that the text is not copied as it grows.
        text.reserve((sl.last - sl.first) * (name.size() + centre.size() + group.size() + 80));
        for (size_t i = sl.first; i < sl.last; i++) {
            const hostmedian &h = fig.hosts[i];
            std::optional<double> d = deviationpercent(h.median, fig.clustermedian);
            std::string host = csvrow({h.host});
            text += name;
            text += ',';
            text.append(host, 0, host.size() - 2);
            text += ',';
            text += shortest(h.median);
            text += centre;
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

static nlohmann::ordered_json baselinejson(const baselinecomparison &b)
{
    using nlohmann::ordered_json;
    ordered_json figures = ordered_json::array();
    for (const figurechange &f : b.figures) {
        std::vector<std::pair<const std::string, ordered_json>> hosts;
        ordered_json changed = ordered_json::array();
        for (const hostchange &h : f.hosts) {
            hosts.emplace_back(h.host, ordered_json{{"earlier", h.before},
                                                    {"now", h.now},
                                                    {"change", h.change ? ordered_json(*h.change) : ordered_json()}});
            if (h.changed)
                changed.push_back(h.host);
        }
        ordered_json entry = {{"figure", f.figure},
                              {"cpu_model", f.group.cpumodel},
                              {"kind", f.group.kind},
                              {"since", f.since.empty() ? ordered_json() : ordered_json(f.since)},
                              {"judged", f.judged},
                              {"median_change", f.medianchange ? ordered_json(*f.medianchange) : ordered_json()},
                              {"moved", f.moved},
                              {"changed", changed}};
        entry["hosts"] = ordered_json::object_t(hosts.begin(), hosts.end());
        figures.push_back(std::move(entry));
    }
    ordered_json j = {{"documents", b.documents}};
    for (const notcomparedlist &l : notcompared(b))
        j[l.key] = *l.hosts;
    j["figures"] = std::move(figures);
    return j;
}

// Appends dumped, a value's dump(2), as it stands nested depth levels deep
// in a document dump(2) writes: a line break in it is always the layout's,
// since strings carry theirs escaped.
static void nested(std::string &out, const std::string &dumped, int depth)
{
    for (size_t at = 0; at < dumped.size();) {
        size_t end = std::min(dumped.find('\n', at), dumped.size() - 1) + 1;
        out.append(dumped, at, end - at);
        if (dumped[end - 1] == '\n')
            out.append(2 * depth, ' ');
        at = end;
    }
}

// What write gives its sink, whole.
static std::string whole(void (*write)(const comparison &, const outputsink &), const comparison &c)
{
    std::string all;
    write(c, [&](std::string &text) {
        all += text;
        text.clear();
    });
    return all;
}

std::string mergecsv(const comparison &c) { return whole(mergecsv, c); }
std::string mergejson(const comparison &c) { return whole(mergejson, c); }

static std::string jsonnumber(double v) { return nlohmann::ordered_json(v).dump(); }
static std::string jsonstring(const std::string &v) { return nlohmann::ordered_json(v).dump(); }

// A slice of fig's entry as dump(2) of its object gives it, nested depth
// levels deep: the first slice with the entry's head, the last with its
// outliers and end.
static std::string jsonslice(const figurecomparison &fig, const slice &sl, int depth)
{
    std::string in(2 * depth + 2, ' '), in2(2 * depth + 4, ' '), t;
    t.reserve((sl.last - sl.first) * 48 + 256);
    if (sl.first == 0)
        t += "{\n" + in + "\"cluster_median\": " + jsonnumber(fig.clustermedian) + ",\n" + in +
             "\"mad\": " + jsonnumber(fig.mad) + ",\n" + in + "\"judged\": " + (fig.judged ? "true" : "false") +
             ",\n" + in + "\"hosts\": {";
    for (size_t i = sl.first; i < sl.last; i++) {
        t += i ? ",\n" : "\n";
        t += in2;
        t += jsonstring(fig.hosts[i].host);
        t += ": ";
        t += jsonnumber(fig.hosts[i].median);
    }
    if (sl.last == fig.hosts.size()) {
        t += "\n" + in + "},\n" + in + "\"outliers\": [";
        bool any = false;
        for (const hostmedian &h : fig.hosts)
            if (h.outlier) {
                t += (any ? ",\n" : "\n") + in2 + jsonstring(h.host);
                any = true;
            }
        t += any ? "\n" + in + "]" : std::string("]");
        t += "\n" + std::string(2 * depth, ' ') + "}";
    }
    return t;
}


void mergejson(const comparison &c, const outputsink &emit)
{
    using nlohmann::ordered_json;
    // The document is written member by member, each figure's entry in
    // slices: the text is what one tree's dump(2) would give, but a
    // million hosts' figures are never a tree, nor a text, at once.
    std::string out = "{\n  \"hosts\": ";
    nested(out, ordered_json(c.hosts).dump(2), 1);
    auto flush = [&]() {
        if (out.size() > (1 << 20))
            emit(out);
    };
    // Writes the figures of group g (all, for npos) to out as an object
    // whose members stand at depth.
    auto figuresobject = [&](size_t g, int depth) {
        out += "{";
        bool first = true;
        eachslice(slicesof(c, g), [&](const slice &sl) { return jsonslice(c.figures[sl.figure], sl, depth); },
                  [&](const slice &sl, std::string &text) {
                      if (sl.first == 0) {
                          out += (first ? "\n" : ",\n") + std::string(2 * depth, ' ') +
                                 jsonstring(c.figures[sl.figure].name) + ": ";
                          first = false;
                      }
                      out += text;
                      flush();
                  });
        out += first ? "}" : "\n" + std::string(2 * depth - 2, ' ') + "}";
    };
    // The figures stay at the top for one group, as they were before groups.
    if (c.groups.size() == 1) {
        out += ",\n  \"figures\": ";
        figuresobject(std::string::npos, 2);
    }
    out += ",\n  \"groups\": [";
    for (size_t g = 0; g < c.groups.size(); g++) {
        const hostgroup &hg = c.groups[g];
        ordered_json key = {{"cpu_model", hg.anymodel ? ordered_json(nullptr) : ordered_json(hg.key.cpumodel)},
                            {"kind", hg.key.kind}};
        out += std::string(g ? ",\n" : "\n") + "    {\n      \"key\": ";
        nested(out, key.dump(2), 3);
        out += ",\n      \"hosts\": ";
        nested(out, ordered_json(hg.hosts).dump(2), 3);
        out += ",\n      \"figures\": ";
        figuresobject(g, 4);
        out += "\n    }";
        flush();
    }
    out += c.groups.empty() ? "]" : "\n  ]";
    ordered_json outside = ordered_json::array();
    auto bound = [](const std::optional<double> &b) { return b ? ordered_json(*b) : ordered_json(nullptr); };
    for (const modeloutside &o : c.outside)
        outside.push_back({{"host", o.host}, {"figure", o.figure}, {"median", o.median}, {"low", bound(o.low)},
                           {"high", bound(o.high)}, {"missed", o.reference ? "reference" : "model"}});
    auto failurejson = [](const std::vector<hostfailure> &list) {
        ordered_json a = ordered_json::array();
        for (const hostfailure &f : list) {
            ordered_json entry = {{"host", f.host.empty() ? ordered_json(nullptr) : ordered_json(f.host)},
                                  {"file", f.file},
                                  {"program", f.program.empty() ? ordered_json(nullptr) : ordered_json(f.program)},
                                  {"message", f.message}};
            // As the document gave them; an older runner's give neither.
            if (!f.reason.empty())
                entry["reason"] = f.reason;
            if (!f.hint.empty())
                entry["hint"] = f.hint;
            a.push_back(std::move(entry));
        }
        return a;
    };
    ordered_json doc = {{"outside", outside}, {"failures", failurejson(c.failures)}};
    if (!c.unmeasured.empty())
        doc["unmeasured"] = failurejson(c.unmeasured);
    if (!c.units.empty()) {
        ordered_json units = ordered_json::array();
        for (const hostunit &u : c.units)
            units.push_back({{"unit", unitname(u)},
                             {"host", u.host.str()},
                             {"cpu", u.unit.cpu},
                             {"cpus", cpulisttext(u.unit.cpus)},
                             {"program", u.unit.program},
                             {"figure", u.unit.figure.empty() ? ordered_json(nullptr) : ordered_json(u.unit.figure)},
                             {"fault", u.unit.fault},
                             {"reason", u.unit.reason.empty() ? ordered_json(nullptr) : ordered_json(u.unit.reason)},
                             {"median", u.unit.median ? ordered_json(*u.unit.median) : ordered_json(nullptr)},
                             {"low", u.unit.cpus.size() > 1 && u.unit.low ? ordered_json(*u.unit.low) : ordered_json(nullptr)},
                             {"high", u.unit.cpus.size() > 1 && u.unit.high ? ordered_json(*u.unit.high) : ordered_json(nullptr)}});
        doc["units_at_fault"] = std::move(units);
    }
    if (!c.simulated.empty())
        doc["simulated"] = c.simulated;
    if (!c.firsttime.empty())
        doc["time_span"] = {{"first", c.firsttime}, {"last", c.lasttime}};
    if (c.baseline.given)
        doc["baseline"] = baselinejson(c.baseline);
    // Hosts at fault whose provenance differs from their group's; none
    // where all agree.
    if (!c.differs.empty()) {
        std::vector<std::pair<const std::string, ordered_json>> hosts;
        for (const hostdiffers &d : c.differs) {
            ordered_json fields = ordered_json::object();
            for (const provenancediff &f : d.fields)
                fields[PROVENANCEFIELDS[f.field].key] = {{"value", f.value},
                                                         {"group_value", f.groupvalue},
                                                         {"group_hosts", f.grouphosts},
                                                         {"hosts", f.hosts}};
            hosts.emplace_back(d.host, std::move(fields));
        }
        doc["differs"] = ordered_json::object_t(hosts.begin(), hosts.end());
    }
    for (const auto &member : doc.items()) {
        out += ",\n  " + ordered_json(member.key()).dump() + ": ";
        nested(out, member.value().dump(2), 1);
    }
    out += "\n}\n";
    emit(out);
}
