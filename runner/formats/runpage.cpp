// run's page: per program, each figure's runs on a strip plot with their
// min, median and max, each derived figure against its model range with
// the verdict in words, or the failure with its message and hint.
#include "formats/formats.h"

#include <algorithm>

#include "core/status.h"
#include "core/text.h"
#include "formats/page.h"
#include "judge/references.h"
#include "judge/throttled.h"
#include "judge/unitfaults.h"
#include "judge/verdict.h"
#include "core/numbers.h"

// Tests whether the figure is present, not its value, so a measured 0 is printed as a number. Only
// an empty figure becomes words, and `simulated` then tells a figure the cache simulator does not
// give from one that simply has no value.
static std::string number(const figure &f, bool simulated)
{
    return f ? brief(*f) : simulated ? "not simulated" : "none";
}

// Returns plain text, not HTML: unitsection() and programsection() pass the result through html()
// before it reaches the page. An unjudged figure leaves the switch and gets the last return.
static std::string verdictwords(const std::string &program, const std::string &key, const derivedresult &d)
{
    switch (d.judged) {
    case verdict::expected:
        // The word "within" fits only a range with both ends, so with one bound missing the text
        // of rangetext() stands alone. A site reference, when there is one, is named as a second
        // range the figure lies in.
        return std::string("expected: ") + (d.low && d.high ? "within " : "") + rangetext(d) +
               (d.ref ? ", and within the site " + referencetext(*d.ref) : "");
    case verdict::outside:
        return outsidewords(program, key, d);
    case verdict::unjudged:
        break;
    }
    return "not judged";
}

// The plot of one figure's run values; nothing when no run gave one.
static std::string runplot(const std::string &name, const std::vector<figure> &values, const figure &median,
                           const std::optional<stripband> &model, const std::optional<stripband> &reference = {})
{
    stripplot p;
    p.name = name;
    p.center = median;
    p.model = model;
    // The site reference takes the plot's normal band here; unitplot() uses the same band for the
    // outlier rule's range instead.
    p.normal = reference;
    p.whiskers = true;
    // The label takes the index in `values`, not the count of markers, so a run without a value
    // leaves a gap rather than renumbering later ones: values 5, none, 7 give markers "run 1" and
    // "run 3".
    for (size_t i = 0; i < values.size(); i++)
        if (values[i])
            p.markers.push_back({*values[i], "run " + std::to_string(i + 1), ": " + brief(*values[i]), false});
    return p.markers.empty() ? "" : stripsvg(p);
}

// A unit at fault on a plot: off the node's units or outside its range.
static bool odd(const derivedresult &d) { return d.outlier || d.judged == verdict::outside; }

// The plot of one figure's medians over a program's units, at index k of
// their figures (or derived figures); nothing when no unit gave one. The
// units at fault are labelled with their CPU.
static std::string unitplot(const programresult &p, bool derived, size_t k, const std::optional<stripband> &model)
{
    stripplot plot;
    // `k` must be a valid index into the program's own figures, or its derived figures when
    // `derived` is set; these reads are unchecked. The units' lists are checked below, since a
    // unit may have fewer entries.
    plot.name = p.program + "." + (derived ? p.derived[k].first : p.figures[k].first);
    plot.center = derived ? p.derived[k].second.median : p.figures[k].second.median;
    plot.model = model;
    // One kind, one band; kinds are judged apart, so several have none
    // that holds for every marker, and each marker names its kind.
    bool kinds = p.kinds.size() > 1;
    // The spread is looked up by the derived figure's position, and a band is drawn only where the
    // spread was judged. Testing for an empty list first keeps kinds[0] from being read when the
    // program has no kinds.
    if (derived && !kinds && !p.kinds.empty() && k < p.kinds[0].spread.size() && p.kinds[0].spread[k].second.judged)
        plot.normal = stripband{p.kinds[0].spread[k].second.low, p.kinds[0].spread[k].second.high};
    for (const unitresult &u : p.units) {
        const programresult &r = u.result;
        // Units are matched to the program by position, not by key, so a unit's figures must stand
        // in the same order as the program's. A unit whose list ends before `k` counts as having
        // no median and gets no marker.
        figure m = derived ? (k < r.derived.size() ? r.derived[k].second.median : std::nullopt)
                           : (k < r.figures.size() ? r.figures[k].second.median : std::nullopt);
        if (!m)
            continue;
        // Plain figures are not judged, so only a derived one can make a marker odd.
        bool bad = derived && k < r.derived.size() && odd(r.derived[k].second);
        std::string cpu = "CPU " + std::to_string(u.cpu) + (kinds && u.kind ? " (" + *u.kind + ")" : "");
        if (derived && k < r.derived.size() && r.derived[k].second.throttled)
            cpu += ", throttled";
        plot.markers.push_back({*m, cpu, ": " + brief(*m), bad});
    }
    return plot.markers.empty() ? "" : stripsvg(plot);
}

// `who` is plain text put before the failure's heading, and is escaped together with it. `hint` is
// the caller's leave to print a hint, which still needs the failure to have one.
static std::string failurebox(const failure &f, const std::string &who, bool hint)
{
    std::string s = "<div class=\"failure\">\n<p><strong>" + html(who + failurehead(f)) + ":</strong></p>\n<pre>" +
                    isolated(f.message) + "</pre>\n";
    if (hint && f.hint)
        s += "<p>" + html("hint: " + *f.hint) + "</p>\n";
    return s + "</div>\n";
}

// A program run on units: each figure's units on a strip, the node's
// median as its line, the outlier rule's band and the model's range.
static std::string unitsection(const programresult &p, bool simulated, bool hintsaid)
{
    std::string s = "<h2>" + html(p.program + ": " + std::to_string(p.completed) + " of " +
                                  std::to_string(p.requested) + " runs on " + plural(p.units.size(), "unit", "units")) +
                    "</h2>\n";
    // The units by kind, which are compared only among themselves.
    if (p.kinds.size() > 1)
        for (const kindgroup &g : p.kinds) {
            std::vector<int> cpus;
            // g.units holds positions in p.units, not CPU numbers: for units on CPUs 4 and 6,
            // position 1 stands for CPU 6.
            for (size_t i : g.units)
                cpus.push_back(p.units[i].cpu);
            s += "<p class=\"note\">" + html(unitswords(p, g) + ", " + cpustext(cpus)) + "</p>\n";
        }
    for (const unitresult &u : p.units)
        if (u.result.throttled)
            s += "<p class=\"note\"><strong class=\"unjudged\">" +
                 html("CPU " + std::to_string(u.cpu) + ": " + throttledwords(u.result)) + "</strong></p>\n";
    // With no completed run the figures and derived figures are both passed over, and the section
    // goes on to its failures.
    for (size_t k = 0; p.completed > 0 && k < p.figures.size(); k++)
        s += "<h3>" + html(p.figures[k].first) + "</h3>\n<p class=\"note\">" +
             html("median of all units' runs " + number(p.figures[k].second.median, simulated)) + "</p>\n" +
             unitplot(p, false, k, std::nullopt);
    for (size_t k = 0; p.completed > 0 && k < p.derived.size(); k++) {
        const auto &[key, d] = p.derived[k];
        std::optional<stripband> model;
        // An unjudged figure gets no model band. In a judged one either bound may be empty, which
        // leaves the band open on that side.
        if (d.judged != verdict::unjudged)
            model = stripband{d.low, d.high};
        std::vector<int> atfault;
        // Uses the same odd() as unitplot(), so the CPUs listed in words agree with the markers
        // drawn as odd.
        for (const unitresult &u : p.units)
            if (k < u.result.derived.size() && odd(u.result.derived[k].second))
                atfault.push_back(u.cpu);
        std::string words = "median of all units' runs " + number(d.median, simulated) + ": " +
                            verdictwords(p.program, key, d);
        s += "<h3>" + html(key) + "</h3>\n<p class=\"note\">" + html(words) + "</p>\n";
        if (!atfault.empty())
            s += "<p class=\"note\"><strong class=\"unjudged\">" + html("at fault: " + cpustext(atfault)) +
                 "</strong></p>\n";
        s += unitplot(p, true, k, model);
    }
    // Each failure once, with the CPUs that gave it; the hint is the
    // machine's: once, with the first failure, unless the page says it.
    std::vector<std::pair<const failure *, std::vector<int>>> failures;
    for (const unitresult &u : p.units) {
        if (!u.result.failed)
            continue;
        const failure &f = *u.result.failed;
        // Failures are one when message and heading agree; the hint is not compared, and the group
        // shows that of its first unit. If CPUs 0 and 2 fail alike and CPU 1 differently, two
        // boxes follow, for 0 and 2 and then for 1.
        auto same = [&](const auto &e) {
            return e.first->message == f.message && failurehead(*e.first) == failurehead(f);
        };
        auto at = std::find_if(failures.begin(), failures.end(), same);
        // The stored pointer refers into p.units, which stays unchanged while the list is in use.
        if (at == failures.end())
            failures.push_back({&f, {u.cpu}});
        else
            at->second.push_back(u.cpu);
    }
    bool hinted = hintsaid;
    for (const auto &[f, cpus] : failures) {
        s += failurebox(*f, cpustext(cpus) + ": ", !hinted);
        // Updated after the box is built, or the first hint would suppress itself. A failure
        // without a hint leaves the flag as it was, so the next one that has a hint still prints
        // it.
        hinted = hinted || f->hint;
    }
    return s;
}

static std::string programsection(const programresult &p, bool simulated, bool hintsaid)
{
    std::string s = "<h2>" + html(p.program + ": " + std::to_string(p.completed) + " of " +
                                  std::to_string(p.requested) + " runs") +
                    "</h2>\n";
    if (p.throttled)
        s += "<p class=\"note\"><strong class=\"unjudged\">" + html(throttledwords(p)) + "</strong></p>\n";
    if (p.completed > 0) {
        for (const auto &[key, st] : p.figures) {
            std::string note = "median " + number(st.median, simulated) + ", min " + number(st.min, simulated) +
                               ", max " + number(st.max, simulated);
            // cv is a fraction, shown as a percentage: 0.0123 becomes "1.23 %".
            if (st.cv)
                note += ", cv " + fixed(*st.cv * 100, 2) + " %";
            s += "<h3>" + html(key) + "</h3>\n<p class=\"note\">" + html(note) + "</p>\n" +
                 runplot(p.program + "." + key, st.values, st.median, std::nullopt);
        }
        for (const auto &[key, d] : p.derived) {
            std::optional<stripband> model;
            if (d.judged != verdict::unjudged)
                model = stripband{d.low, d.high};
            std::string words = verdictwords(p.program, key, d);
            // Each branch escapes the words itself, because the tags around them must reach the
            // page unescaped.
            s += "<h3>" + html(key) + "</h3>\n<p class=\"note\">" + html("median " + number(d.median, simulated)) +
                 ": " +
                 (d.judged == verdict::outside    ? "<strong class=\"unjudged\">" + html(words) + "</strong>"
                  : d.judged == verdict::unjudged ? "<span class=\"unjudged\">" + html(words) + "</span>"
                                                  : html(words)) +
                 "</p>\n" +
                 runplot(p.program + "." + key, d.values, d.median, model,
                         d.ref ? std::optional<stripband>(stripband{d.ref->low, d.ref->high}) : std::nullopt);
        }
    }
    // Stands outside the test for completed runs, so a program that failed after some runs shows
    // both their figures and the failure.
    if (p.failed)
        s += failurebox(*p.failed, "", !hintsaid);
    return s;
}

std::string formathtml(const runresults &r)
{
    bool simulated = r.caches.has_value();
    std::string title = "papiprobes " + r.version + " on " + r.host;
    std::string b = "<h1>" + html(title) + "</h1>\n";
    std::string machine = r.cpumodel ? *r.cpumodel + ", " : "";
    machine += cpusheadtext(r);
    b += "<p>" + html(machine) + "</p>\n";
    if (!r.unitsnote.empty())
        b += "<p>" + html(r.unitsnote) + "</p>\n";
    b += "<p>" + html("Runs ended " + provenancetext(r.made)) + "</p>\n";
    if (!r.references.empty())
        b += "<p>" + html("Judged against the site references in " + r.references) + "</p>\n";
    if (simulated)
        b += "<p><strong>" + html(simulatedtext(*r.caches)) + "</strong></p>\n";
    int status = exitstatusof(r);
    // Outliers are mentioned only when the run was made on units, as only then are CPUs compared
    // with each other.
    const char *words = status == EXIT_OK       ? "every run completed and every judged figure is in its range"
                        : status == EXIT_FAILED ? "a program failed"
                        : r.cpus ? "a judged figure is outside its range, or a unit is an outlier of the node"
                                                : "a judged figure is outside its range";
    b += std::string("<p class=\"verdict ") + (status ? "bad" : "good") + "\">Verdict: " + runverdict(r) +
         ". Exit status " + std::to_string(status) + ": " + words + "</p>\n";
    legendmarks marks;
    marks.outliers = r.cpus.has_value();
    // Either source of a normal band calls for its legend entry: site references in runplot(), or
    // the outlier rule in unitplot().
    marks.normalband = !r.references.empty() || r.cpus.has_value();
    marks.modelband = true;
    b += striplegend(marks);
    // A hint every program shares is said once, after them all.
    std::optional<std::string> shared = sharedhint(r);
    // A shared hint must be known before the sections are built: its presence is passed as
    // `hintsaid`, which makes them leave out their own hints.
    for (const programresult &p : r.programs)
        b += r.cpus ? unitsection(p, simulated, shared.has_value()) : programsection(p, simulated, shared.has_value());
    if (shared)
        b += "<p class=\"note\">" + html("hint, for every program: " + *shared) + "</p>\n";
    return htmldocument(title, b);
}
