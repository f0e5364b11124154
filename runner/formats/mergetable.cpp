// merge's table, for people at a terminal.
#include "formats/mergeformat.h"

#include <algorithm>

#include "core/text.h"
#include "judge/outlier.h"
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

// With several groups, each judged group's outliers and medians under its
// heading, and each one not judged (too few hosts, or none with a figure)
// one line of its hosts after them; at most MAXGROUPS groups, judged or
// folded, then a count of the rest.
static std::string groupstables(const comparison &c)
{
    std::string out;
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
    return out;
}

static std::string outsidetable(const comparison &c)
{
    std::vector<std::vector<std::string>> rows = {{"host", "figure", "median", "range"}};
    for (size_t i = 0; i < c.outside.size() && i < MAXROWS; i++) {
        const modeloutside &o = c.outside[i];
        rows.push_back({o.host, o.figure, brief(o.median), outsiderange(o)});
    }
    withdiffers(c, rows);
    return rows.size() > 1 ? "Outside the model\n" + columns(rows) +
                                 morerows(c.outside.size() - (rows.size() - 1), "figure outside", "figures outside")
                           : "Outside the model: none\n";
}

// Failures, or, apart, the hosts that could not count at all; the reason's
// column where a document gave one (older runners' and bad documents give
// none), and each hint once, with the hosts it is for. At most MAXROWS
// rows, then a count of the rest.
static std::string failurelist(const std::vector<hostfailure> &list, const std::string &title)
{
    bool reasons = std::any_of(list.begin(), list.end(), [](const hostfailure &f) { return !f.reason.empty(); });
    std::vector<std::vector<std::string>> rows = {{"host", "program", reasons ? "reason" : "", "message"}};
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
    std::string out = title + "\n";
    for (const auto &row : rows)
        out += "  " + pad(row[0], hostw) + "  " + pad(row[1], progw) + "  " +
               (reasons ? pad(row[2], reasonw) + "  " : "") +
               indentlines(row[3], 2 + hostw + 2 + progw + 2 + reasonat) + "\n";
    out += morerows(list.size() - (rows.size() - 1), "failure", "failures");
    for (const failurehint &h : failurehints(list))
        out += "  hint, " + visible(h.forwhom) + ": " + visible(h.hint) + "\n";
    return out;
}

// Where a node ran on units: each unit at fault as host:cpu.
static std::string unitstable(const comparison &c)
{
    std::vector<std::vector<std::string>> rows = {{"unit", "program", "figure", "fault", "median"}};
    for (size_t i = 0; i < c.units.size() && i < MAXROWS; i++) {
        const hostunit &u = c.units[i];
        rows.push_back({unitname(u), u.unit.program, u.unit.figure.empty() ? "-" : u.unit.figure, unitfault(u.unit),
                        unitmedian(u.unit)});
    }
    return "Units at fault\n" + columns(rows) +
           morerows(c.units.size() - (rows.size() - 1), "row of units", "rows of units");
}

// The last line: how many of each.
static std::string summaryline(const comparison &c, bool several)
{
    size_t unjudged = 0;
    for (const figurecomparison &fig : c.figures)
        unjudged += !fig.judged;
    size_t judged = c.figures.size() - unjudged;
    std::string out = "hosts " + std::to_string(c.hosts.size());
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
    return out + "\n";
}

std::string mergetable(const comparison &c)
{
    // With one group, as it always was; with several, each its own
    // outliers and medians under its heading, then what is every host's.
    bool several = c.groups.size() > 1;
    std::string out = several ? groupstables(c) : outlierstable(c, std::string::npos);
    out += outsidetable(c);
    out += c.failures.empty() ? "Failures: none\n" : failurelist(c.failures, "Failures");
    if (!c.unmeasured.empty())
        out += failurelist(c.unmeasured, "Unmeasured (no PMU, no permission or counters busy)");
    if (!c.units.empty())
        out += unitstable(c);
    out += baselinetable(c);
    if (!several)
        out += medianslines(c, 0);
    if (!c.simulated.empty())
        out += "Simulated runs, not measurements: " + visible(joined(c.simulated, ", ")) + "\n";
    return out + summaryline(c, several);
}
