// run's page: per program, each figure's runs on a strip plot with their
// min, median and max, each derived figure against its model range with
// the verdict in words, or the failure with its message and hint.
#include "formats.h"

#include "cli.h"
#include "formats/htmlpage.h"
#include "judge/references.h"
#include "measure.h"
#include "numbers.h"

static std::string number(const figure &f, bool simulated)
{
    return f ? brief(*f) : simulated ? "not simulated" : "none";
}

static std::string verdictwords(const std::string &program, const std::string &key, const derivedresult &d)
{
    switch (d.judged) {
    case verdict::expected:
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
    p.centre = median;
    p.model = model;
    p.normal = reference;
    p.whiskers = true;
    for (size_t i = 0; i < values.size(); i++)
        if (values[i])
            p.markers.push_back({*values[i], "run " + std::to_string(i + 1), ": " + brief(*values[i]), false});
    return p.markers.empty() ? "" : stripsvg(p);
}

static std::string programsection(const programresult &p, bool simulated)
{
    std::string s = "<h2>" + html(p.program + ": " + std::to_string(p.completed) + " of " +
                                  std::to_string(p.requested) + " runs") +
                    "</h2>\n";
    if (p.completed > 0) {
        for (const auto &[key, st] : p.figures) {
            std::string note = "median " + number(st.median, simulated) + ", min " + number(st.min, simulated) +
                               ", max " + number(st.max, simulated);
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
    if (p.failed) {
        const failure &f = *p.failed;
        s += "<div class=\"failure\">\n<p><strong>" + html(failurehead(f)) + ":</strong></p>\n<pre>" +
             isolated(f.message) + "</pre>\n";
        if (f.hint)
            s += "<p>" + html("hint: " + *f.hint) + "</p>\n";
        s += "</div>\n";
    }
    return s;
}

std::string formathtml(const runresults &r)
{
    bool simulated = r.caches.has_value();
    std::string title = "papiprobes " + r.version + " on " + r.host;
    std::string b = "<h1>" + html(title) + "</h1>\n";
    std::string machine = r.cpumodel ? *r.cpumodel + ", " : "";
    machine += r.pinnedcpu ? "pinned to CPU " + std::to_string(*r.pinnedcpu) : "not pinned";
    b += "<p>" + html(machine) + "</p>\n";
    b += "<p>" + html("Runs ended " + provenancetext(r.made)) + "</p>\n";
    if (!r.references.empty())
        b += "<p>" + html("Judged against the site references in " + r.references) + "</p>\n";
    if (simulated)
        b += "<p><strong>" + html(simulatedtext(*r.caches)) + "</strong></p>\n";
    int status = exitstatusof(r);
    const char *words = status == EXIT_OK       ? "every run completed and every judged figure is in its range"
                        : status == EXIT_FAILED ? "a program failed"
                                                : "a judged figure is outside its range";
    b += std::string("<p class=\"verdict ") + (status ? "bad" : "good") + "\">Exit status " +
         std::to_string(status) + ": " + words + "</p>\n";
    legendmarks marks;
    marks.normalband = !r.references.empty();
    marks.modelband = true;
    b += striplegend(marks);
    for (const programresult &p : r.programs)
        b += programsection(p, simulated);
    return htmldocument(title, b);
}
