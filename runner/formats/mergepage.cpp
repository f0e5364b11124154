// merge's page: the summary and verdict, the outliers and failures, and a
// strip plot per figure, grouped by program in the order they run.
#include "formats/mergeformat.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "core/status.h"
#include "core/text.h"
#include "machine/parallel.h"
#include "formats/page.h"
#include "judge/outlier.h"
#include "judge/verdict.h"
#include "core/numbers.h"
#include "catalogue/programs.h"

static std::string cell(const std::string &text, bool number = false)
{
    return std::string(number ? "<td class=\"n\">" : "<td>") + html(text) + "</td>";
}

// A cell of a name or a message from a document, isolated.
static std::string namecell(const std::string &text)
{
    return "<td>" + isolated(text) + "</td>";
}

// A host's cell, with beside it how its provenance differs from its
// group's where it does.
static std::string hostcell(const comparison &c, const std::string &host)
{
    std::string why = differstext(c, host);
    if (why.empty())
        return namecell(host);
    return "<td>" + isolated(host) + "<div class=\"note differs\">" + html("differs from its group: " + why) +
           "</div></td>";
}

// The names, the first MAXROWS of them and a count of the rest.
static std::string isolatedlist(const std::vector<std::string> &names)
{
    std::string s;
    for (size_t i = 0; i < names.size() && i < MAXROWS; i++)
        s += (s.empty() ? "" : ", ") + isolated(names[i]);
    if (names.size() > MAXROWS)
        s += html(" and " + std::to_string(names.size() - MAXROWS) + " more");
    return s;
}

// After a table of MAXROWS rows, the count of those left out.
static std::string morenote(size_t more, const char *one, const char *many)
{
    return more ? "<p class=\"note\">" + html("And " + morewords(more, one, many)) + "</p>\n" : std::string();
}

// The programs of c's figures: the known ones in the order they run, then
// any other in the order first seen.
static std::vector<std::string> programorder(const comparison &c)
{
    std::vector<std::string> seen, out;
    for (const figurecomparison &fig : c.figures)
        if (std::find(seen.begin(), seen.end(), figureprogram(fig.name)) == seen.end())
            seen.push_back(figureprogram(fig.name));
    for (const programdef &p : programtable())
        if (std::find(seen.begin(), seen.end(), p.name) != seen.end())
            out.push_back(p.name);
    for (const std::string &p : seen)
        if (std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    return out;
}

// The band from low to high, if a double can hold both ends and the plot
// can draw it; else its words say it cannot be drawn.
static bool finiteband(const std::optional<double> &low, const std::optional<double> &high)
{
    return (!low || std::isfinite(*low)) && (!high || std::isfinite(*high));
}

static const char UNDRAWABLE[] = " cannot be drawn: it passes the largest number";

// Each host's earlier median of figure, from the baseline's entries for
// it, and whether the host changed.
static std::map<std::string, std::pair<double, bool>> earliermedians(const baselinecomparison &b,
                                                                     const std::string &figure)
{
    std::map<std::string, std::pair<double, bool>> out;
    for (const figurechange &f : b.figures)
        if (f.figure == figure)
            for (const hostchange &h : f.hosts)
                out[h.host] = {h.before, h.changed};
    return out;
}

static std::string figuresection(const figurecomparison &fig, const baselinecomparison &b, bool dense)
{
    stripplot p;
    p.dense = dense;
    p.name = fig.name;
    p.center = fig.clustermedian;
    std::vector<std::string> outliers;
    std::map<std::string, std::pair<double, bool>> earlier = earliermedians(b, fig.name);
    // A density strip draws its ordinary markers as counts: their names
    // and tooltips, a million hosts' worth, are left unmade.
    size_t ordinary = 0;
    for (const hostmedian &h : fig.hosts)
        ordinary += !h.outlier && std::isfinite(h.median);
    bool counted = dense || ordinary > DENSEMARKERS;
    p.markers.reserve(fig.hosts.size());
    for (const hostmedian &h : fig.hosts) {
        // A host changed against its past is marked and named as an
        // outlier is, so a density strip does not swallow it.
        auto was = earlier.find(h.host);
        bool changed = was != earlier.end() && was->second.second;
        bool odd = h.outlier || changed;
        if (counted && !odd && std::isfinite(h.median)) {
            p.markers.push_back({h.median, std::string(), std::string(), false});
        } else {
            p.markers.push_back({h.median, h.host,
                                 ": " + brief(h.median) + " (" + deviationtext(h.median, fig.clustermedian) + ")" +
                                     (changed ? ", changed" : ""),
                                 odd});
        }
        p.earlier.push_back(was == earlier.end() ? figure() : figure(was->second.first));
        if (h.outlier)
            outliers.push_back(h.host);
    }
    std::string note = "cluster median " + brief(fig.clustermedian) + ", MAD " + brief(fig.mad) + ", " +
                       plural(fig.hosts.size(), "host", "hosts");
    std::string s = "<h3>" + isolated(figurekey(fig.name)) + "</h3>\n<p class=\"note\">";
    if (fig.judged) {
        normalband band = normalbandof(fig.name, fig.clustermedian, fig.mad, fig.noise);
        double low = band.low, high = band.high;
        if (finiteband(low, high)) {
            p.normal = stripband{low, high};
            note += "; normal " + brief(low) + " to " + brief(high);
        } else {
            note += std::string("; normal range") + UNDRAWABLE;
        }
        s += html(note);
    } else {
        s += "<span class=\"unjudged\">not judged</span>: " + html(note) + ", " +
             std::to_string(JUDGE_MIN_HOSTS) + " needed";
    }
    if (fig.hasrange) {
        // Hosts' ranges open on opposite sides widen to no bound at all.
        std::string range = rangetext(fig.low, fig.high, brief);
        s += html("; model range " + (range.empty() ? "unbounded" : range) +
                  (fig.rangesdiffer ? " (the widest of the hosts' differing ranges)" : ""));
        if (finiteband(fig.low, fig.high))
            p.model = stripband{fig.low, fig.high};
        else
            s += html(UNDRAWABLE);
    }
    if (!std::isfinite(fig.clustermedian))
        s += html("; the cluster median") + html(UNDRAWABLE);
    if (!outliers.empty()) {
        s += "; <strong>" + html(plural(outliers.size(), "outlier", "outliers") + ": ") + isolatedlist(outliers) +
             "</strong>";
    }
    return s + "</p>\n" + stripsvg(p);
}

// Against the hosts' own past: the hosts changed, the figures moved, the
// hosts new; nothing without --baseline.
static std::string baselinesection(const comparison &c)
{
    const baselinecomparison &b = c.baseline;
    if (!b.given)
        return "";
    std::string s = "<h2>Against the baseline</h2>\n<p class=\"note\">" +
                    html(plural(b.documents, "earlier document", "earlier documents") +
                         "; on the plots a hollow marker is a host's earlier median, joined to today's") +
                    "</p>\n<h3>Changed</h3>\n";
    std::string rows;
    for (const figurechange &f : b.figures)
        for (const hostchange &h : f.hosts)
            if (h.changed)
                rows += "<tr>" + hostcell(c, h.host) + namecell(f.figure) + cell(brief(h.before), true) +
                        cell(brief(h.now), true) +
                        cell(deviationtext(h.now, h.before), true) + "</tr>\n";
    s += rows.empty() ? "<p>none</p>\n"
                      : "<table class=\"changed\">\n<tr><th>host</th><th>figure</th><th>earlier</th><th>now</th>"
                        "<th>change</th></tr>\n" + rows + "</table>\n";
    s += "<h3>Moved</h3>\n";
    std::vector<std::string> moved;
    for (const figurechange &f : b.figures)
        if (f.moved)
            moved.push_back("<li><strong>" + isolated(f.figure) + html(" " + movedtext(f)) + "</strong> (" +
                            isolated(grouptext(f.group)) + html(", " + plural(f.hosts.size(), "host", "hosts")) +
                            ")</li>");
    s += moved.empty() ? "<p>none</p>\n" : "<ul class=\"moved\">\n" + joined(moved, "\n") + "\n</ul>\n";
    for (const notcomparedlist &l : notcompared(b))
        if (!l.hosts->empty())
            s += "<p>" + html(std::string(l.words) + ": ") + isolatedlist(*l.hosts) + "</p>\n";
    return s;
}

// The page draws this many plots, a few megabytes as density strips.
const size_t MAXPLOTS = 80;

// The heading, the verdict and the summary's table and notes.
static std::string summarysection(const comparison &c, size_t judged)
{
    size_t outliers = countoutliers(c), outside = countoutsidehosts(c);
    int status = mergestatus(c);
    bool bad = status != EXIT_OK;
    std::string b = "<h1>papiprobes merge: " + html(plural(c.hosts.size(), "host", "hosts")) + "</h1>\n";
    b += std::string("<p class=\"verdict ") + (bad ? "bad" : "good") + "\">" +
         html("Exit status " + std::to_string(status) + ": " +
              (bad ? plural(outliers, "outlier", "outliers") + ", " +
                         plural(outside, "host", "hosts") + " outside the model, " +
                         plural(c.failures.size(), "failure", "failures") +
                         (c.unmeasured.empty() ? "" : ", " + plural(c.unmeasured.size(), "unmeasured", "unmeasured")) +
                         (c.units.empty() ? "" : ", " + plural(countunits(c), "unit at fault", "units at fault"))
                   : std::string("no outlier, no host outside the model, no failure"))) +
         "</p>\n";
    b += "<table class=\"summary\">\n<tr><th>hosts</th>" + cell(std::to_string(c.hosts.size()), true) +
         "</tr>\n<tr><th>figures judged</th>" +
         cell(std::to_string(judged) + " of " + std::to_string(c.figures.size()), true) +
         "</tr>\n<tr><th>outliers</th>" + cell(std::to_string(outliers), true) +
         "</tr>\n<tr><th>hosts outside the model</th>" + cell(std::to_string(outside), true) +
         "</tr>\n<tr><th>failures</th>" + cell(std::to_string(c.failures.size()), true) + "</tr>\n" +
         (c.unmeasured.empty() ? std::string()
                               : "<tr><th>unmeasured (no PMU, no permission or counters busy)</th>" +
                                     cell(std::to_string(c.unmeasured.size()), true) + "</tr>\n") +
         (c.firsttime.empty() ? std::string()
                              : "<tr><th>runs ended</th>" +
                                    cell(c.firsttime == c.lasttime ? c.firsttime : c.firsttime + " to " + c.lasttime) +
                                    "</tr>\n") +
         "</table>\n";
    if (judged < c.figures.size())
        b += "<p class=\"note\">" +
             html(std::to_string(c.figures.size() - judged) + " not judged: fewer than " +
                  std::to_string(JUDGE_MIN_HOSTS) + " hosts") +
             "</p>\n";
    if (!c.simulated.empty()) {
        b += "<p><strong>" + html("Simulated runs, not measurements: ") + isolatedlist(c.simulated) +
             "</strong></p>\n";
    }
    return b;
}

static std::string outlierssection(const comparison &c)
{
    std::string b = "<h2>Outliers</h2>\n";
    if (!countoutliers(c))
        return b + "<p>none</p>\n";
    // Several groups: each outlier's group, whose median it is off.
    bool several = c.groups.size() > 1;
    b += "<table class=\"outliers\">\n<tr><th>host</th><th>figure</th><th>median</th><th>cluster median</th>"
         "<th>deviation</th>" + std::string(several ? "<th>group</th>" : "") + "</tr>\n";
    size_t rows = 0;
    for (const figurecomparison &fig : c.figures)
        for (const hostmedian &h : fig.hosts)
            if (h.outlier && rows++ < MAXROWS)
                b += "<tr>" + hostcell(c, h.host) + namecell(fig.name) + cell(brief(h.median), true) +
                     cell(brief(fig.clustermedian), true) + cell(deviationtext(h.median, fig.clustermedian), true) +
                     (several ? namecell(groupname(c.groups[fig.group])) : "") + "</tr>\n";
    return b + "</table>\n" + morenote(rows - std::min(rows, MAXROWS), "outlier", "outliers");
}

static std::string outsidesection(const comparison &c)
{
    std::string b = "<h2>Outside the model</h2>\n";
    if (c.outside.empty())
        return b + "<p>none</p>\n";
    b += "<table class=\"outside\">\n<tr><th>host</th><th>figure</th><th>median</th><th>range</th></tr>\n";
    for (size_t i = 0; i < c.outside.size() && i < MAXROWS; i++) {
        const modeloutside &o = c.outside[i];
        b += "<tr>" + hostcell(c, o.host) + namecell(o.figure) + cell(brief(o.median), true) +
             cell(outsiderange(o)) + "</tr>\n";
    }
    return b + "</table>\n" +
           morenote(c.outside.size() - std::min(c.outside.size(), MAXROWS), "figure outside", "figures outside");
}

// One row per program, message, reason and hint, with every host that
// gave it: a fault shared by a thousand nodes is one row, not a thousand.
// A bad document's message leads with its file, so it stays one row. A
// hint every failure gave is said once, under the table.
static std::string failuretable(const std::vector<hostfailure> &list)
{
    std::vector<failurehint> hints = failurehints(list);
    bool shared = hints.size() == 1 && hints[0].forwhom == "for every failure";
    bool column = !hints.empty() && !shared;  // the rows' own hints
    std::vector<std::pair<const hostfailure *, std::vector<std::string>>> rows;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, size_t> row;
    for (const hostfailure &f : list) {
        auto at = row.emplace(std::tuple{failureprogram(f), failuremessage(f), f.reason, f.hint}, rows.size());
        if (at.second)
            rows.push_back({&f, {}});
        rows[at.first->second].second.push_back(failurehost(f));
    }
    std::string t = "<table class=\"failures\">\n<tr><th>hosts</th><th>program</th><th>reason</th><th>message</th>" +
                    std::string(column ? "<th>hint</th>" : "") + "</tr>\n";
    for (size_t i = 0; i < rows.size() && i < MAXROWS; i++) {
        const auto &[f, hosts] = rows[i];
        t += "<tr><td>" + isolatedlist(hosts) + "</td>" + namecell(failureprogram(*f)) + cell(failurereason(*f)) +
             "<td><pre>" + isolated(failuremessage(*f)) + "</pre></td>" + (column ? namecell(f->hint) : "") +
             "</tr>\n";
    }
    size_t more = 0;
    for (size_t i = MAXROWS; i < rows.size(); i++)
        more += rows[i].second.size();
    t += "</table>\n" + morenote(more, "failure", "failures");
    if (shared)
        t += "<p class=\"note\">" + html("hint, for every failure: ") + isolated(hints[0].hint) + "</p>\n";
    return t;
}

// Only nodes run on units have them: a single core at fault, host:cpu.
static std::string unitssection(const comparison &c)
{
    std::string b = "<h2>Units at fault</h2>\n<table class=\"units\">\n<tr><th>unit</th><th>program</th>"
                    "<th>figure</th><th>fault</th><th>median</th></tr>\n";
    for (size_t i = 0; i < c.units.size() && i < MAXROWS; i++) {
        const hostunit &u = c.units[i];
        b += "<tr>" + namecell(unitname(u)) + namecell(u.unit.program) +
             namecell(u.unit.figure.empty() ? "-" : u.unit.figure) + namecell(unitfault(u.unit)) +
             cell(unitmedian(u.unit), true) + "</tr>\n";
    }
    return b + "</table>\n" +
           morenote(c.units.size() - std::min(c.units.size(), MAXROWS), "row of units", "rows of units");
}

// Each group's figures under its heading, where there are several: the
// judged groups first, and the others one line each after them; past
// MAXPLOTS plots the groups left are counted, not drawn.
static std::string figuressections(const comparison &c, bool dense)
{
    // The page in pieces, each a text or a figure's section, the sections
    // then made on every CPU: each a pass over its hosts.
    std::vector<std::pair<std::string, const figurecomparison *>> pieces;
    std::string b;
    auto flush = [&]() {
        pieces.push_back({std::move(b), nullptr});
        b.clear();
    };
    std::vector<std::vector<const figurecomparison *>> ofgroup(c.groups.size());
    for (const figurecomparison &fig : c.figures)
        ofgroup[fig.group].push_back(&fig);
    bool several = c.groups.size() > 1;
    std::string folded;
    size_t plots = 0, undrawn = 0, foldedn = 0;
    for (size_t g : grouporder(c)) {
        if (several && !groupjudged(c, g)) {
            if (foldedn++ < MAXROWS)
                folded += "<li>" + isolated(foldedgroup(c, g)) + "</li>\n";
            continue;
        }
        if (plots > 0 && plots + ofgroup[g].size() > MAXPLOTS) {
            undrawn++;
            continue;
        }
        if (several)
            b += "<h2 class=\"group\">" + isolated(grouphead(c.groups[g])) + "</h2>\n";
        for (const std::string &prog : programorder(c)) {
            bool any = false;
            for (const figurecomparison *fig : ofgroup[g])
                if (figureprogram(fig->name) == prog) {
                    if (!any)
                        b += "<h2>" + isolated(prog) + "</h2>\n";
                    any = true;
                    flush();
                    pieces.push_back({"", fig});
                }
        }
        plots += ofgroup[g].size();
    }
    // As many at once as hold a few million markers between them (80 bytes
    // each, a million hosts' figure 80 MB).
    const size_t MARKERSATONCE = 2000000;
    for (size_t first = 0; first < pieces.size();) {
        size_t last = first, markers = 0;
        while (last < pieces.size() &&
               (last == first || !pieces[last].second || markers + pieces[last].second->hosts.size() <= MARKERSATONCE)) {
            markers += pieces[last].second ? pieces[last].second->hosts.size() : 0;
            last++;
        }
        eachindex(last - first, [&](size_t i) {
            if (pieces[first + i].second)
                pieces[first + i].first = figuresection(*pieces[first + i].second, c.baseline, dense);
        });
        first = last;
    }
    std::string made = b;
    b.clear();
    for (const auto &piece : pieces)
        b += piece.first;
    b += made;
    if (undrawn)
        b += "<p class=\"note\">" +
             html("And " + plural(undrawn, "more group", "more groups") +
                  ", not drawn: their outliers are listed above, their figures in -f json and -f csv") +
             "</p>\n";
    if (!folded.empty())
        b += "<h2>Groups not judged</h2>\n<ul class=\"unjudgedgroups\">\n" + folded + "</ul>\n" +
             morenote(foldedn - std::min(foldedn, MAXROWS), "group not judged", "groups not judged");
    return b;
}

std::string mergehtml(const comparison &c)
{
    size_t judged = 0;
    legendmarks marks;
    marks.outliers = countoutliers(c) > 0;
    // The page's markers are counted over every plot: past DENSEMARKERS
    // every plot is a density strip, so that 50 groups of 2,000 hosts do
    // not give a page of 1.9 million circles.
    size_t ordinary = 0;
    for (const figurecomparison &fig : c.figures) {
        judged += fig.judged;
        marks.modelband = marks.modelband || fig.hasrange;
        for (const hostmedian &h : fig.hosts)
            ordinary += !h.outlier;
    }
    bool dense = ordinary > DENSEMARKERS;
    marks.density = dense;
    marks.normalband = judged > 0;
    std::string b = summarysection(c, judged) + outlierssection(c) + outsidesection(c);
    b += "<h2>Failures</h2>\n";
    b += c.failures.empty() ? std::string("<p>none</p>\n") : failuretable(c.failures);
    if (!c.unmeasured.empty())
        b += "<h2>Unmeasured: no PMU, no permission or counters busy</h2>\n" + failuretable(c.unmeasured);
    if (!c.units.empty())
        b += unitssection(c);
    b += baselinesection(c);
    if (!c.figures.empty())
        b += "<h2>Figures</h2>\n" + striplegend(marks);
    b += figuressections(c, dense);
    return htmldocument("papiprobes merge: " + plural(c.hosts.size(), "host", "hosts"), b);
}
