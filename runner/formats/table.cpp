#include "formats/formats.h"

#include "judge/references.h"
#include "judge/throttled.h"
#include "judge/verdict.h"
#include "core/numbers.h"
#include "judge/unitfaults.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

// Counts whole, other figures with six decimals, tiny ones in scientific
// form. In a simulated run, what has no value is what the simulator does
// not count.
static std::string readable(const figure &f, bool count, bool simulated)
{
    if (!f)
        return simulated ? "not simulated" : "-";
    double v = *f;
    if (count && v == std::floor(v) && std::fabs(v) < 1e15)
        return fixed(v, 0);
    if (v == 0 || std::fabs(v) >= 1e-4)
        return fixed(v, 6);
    char buf[32];
    std::to_chars_result res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 3);
    return std::string(buf, res.ptr);
}

static std::string pad(const std::string &text, size_t width, bool right)
{
    if (text.size() >= width)
        return text;
    std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

std::string failurehead(const failure &f)
{
    std::string head = "failed on run " + std::to_string(f.run);
    if (f.exitstatus)
        head += ", exit status " + std::to_string(*f.exitstatus);
    if (f.signal)
        head += ", " + *f.signal;
    return head;
}

std::string simulatedtext(const geometry &g)
{
    return "simulated by callgrind, counting window only: L1 " + cachetext(g.l1) + ", LL " + cachetext(g.ll) +
           " (size, ways, line); no cycles or time";
}

std::string provenancetext(const provenance &p)
{
    return p.time + ", kernel " + p.kernel.value_or("unknown") + ", PAPI " + p.papiversion.value_or("unknown");
}

// Every line but the last of text, indented.
static std::string indented(const std::string &text, const std::string &indent)
{
    std::string out = indent;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += indent;
    }
    return out + "\n";
}

// The hint of a program's failure (its first failed unit's), if any.
static std::optional<std::string> hintof(const programresult &p)
{
    if (p.failed && p.failed->hint)
        return p.failed->hint;
    for (const unitresult &u : p.units)
        if (u.result.failed && u.result.failed->hint)
            return u.result.failed->hint;
    return std::nullopt;
}

// The hint every program of several failed with, the machine's own (no
// PMU, say): said once after them instead of after each.
std::optional<std::string> sharedhint(const runresults &r)
{
    if (r.programs.size() < 2)
        return std::nullopt;
    std::optional<std::string> first = hintof(r.programs.front());
    for (const programresult &p : r.programs)
        if (!first || hintof(p) != first)
            return std::nullopt;
    return first;
}

// Said after a figure at fault that was slow in throttled runs.
static std::string slowwords(const derivedresult &d)
{
    return d.throttled ? ", slow while throttled" : "";
}

// A kind's head: "15 units, CPUs 0-14: " and who is at fault, "none",
// "all 15", "2 ..., CPUs 3,7", or for a lone unit "at fault".
static std::string unitshead(const programresult &p, const kindgroup &g, const std::vector<int> &cpus,
                             const std::vector<int> &atfault)
{
    size_t n = g.units.size();
    std::string head = unitswords(p, g) + ", " + cpustext(cpus) + ": ";
    if (atfault.empty())
        return head + "none at fault\n";
    if (atfault.size() == n)
        return head + (n == 1 ? "at fault\n" : "all " + std::to_string(n) + " at fault\n");
    return head + std::to_string(atfault.size()) + " at fault, " + cpustext(atfault) + "\n";
}

// "colsweep on CPU 17: l1_dcm_per_element 1.42 outside 0.9 to 2.5", one
// line per fault of each unit: a figure outside its range, a figure off
// the node's other units of its kind, its throttling; then the failures,
// each message once with the CPUs that gave it, since a node without
// counters fails alike on every CPU; the hint unless it is said once for
// every program. The units by kind, each kind under its heading: "5
// IntelCore units, CPUs 0-4: none at fault".
static std::string unitfaults(const runresults &r, const programresult &p, bool hintshared)
{
    std::string t;
    std::optional<std::string> hint;
    for (const kindgroup &g : p.kinds) {
        std::string lines;
        std::vector<int> cpus, atfault;
        // Each distinct failure (its head and message), with its CPUs, in
        // the order first met.
        std::vector<std::pair<std::string, std::vector<int>>> failures;
        for (size_t i : g.units) {
            const unitresult &u = p.units[i];
            cpus.push_back(u.cpu);
            std::string who = p.program + " on CPU " + std::to_string(u.cpu) + ": ";
            if (u.result.throttled)
                lines += who + throttledwords(u.result) + "\n";
            if (!unitatfault(u))
                continue;
            atfault.push_back(u.cpu);
            for (size_t k = 0; k < u.result.derived.size(); k++) {
                const auto &[key, d] = u.result.derived[k];
                if (d.judged == verdict::outside)
                    lines += who + key + " " + brief(*d.median) + " outside " +
                             (d.missedrange == missed::reference && d.ref ? referencetext(*d.ref) : rangetext(d)) +
                             slowwords(d) + "\n";
                if (d.outlier && k < g.spread.size()) {
                    const unitspread &s = g.spread[k].second;
                    lines += who + key + " " + brief(*d.median) + " off " + peerswords(p, g) + ": their median " +
                             brief(s.median) + ", normal " + brief(s.low) + " to " + brief(s.high) + slowwords(d) +
                             "\n";
                }
            }
            if (u.result.failed) {
                const failure &f = *u.result.failed;
                std::string said = failurehead(f) + ":\n" + indented(visible(f.message), "  ");
                auto at =
                    std::find_if(failures.begin(), failures.end(), [&](const auto &e) { return e.first == said; });
                if (at == failures.end())
                    failures.push_back({said, {u.cpu}});
                else
                    at->second.push_back(u.cpu);
                if (f.hint)
                    hint = f.hint;
            }
        }
        for (const auto &[said, failed] : failures)
            lines += p.program + " on " + unitcpustext(r, p, failed) + ": " + said;
        t += unitshead(p, g, cpus, atfault) + lines;
    }
    // The hint is the machine's, the same for every CPU: once.
    if (hint && !hintshared)
        t += "hint: " + *hint + "\n";
    return t;
}

std::string cpusheadtext(const runresults &r)
{
    if (!r.cpus)
        return r.pinnedcpu ? "pinned to CPU " + std::to_string(*r.pinnedcpu) : "not pinned";
    if (*r.cpus != "each")
        return "on CPUs " + *r.cpus;
    if (r.topologycpus == 0)
        return "on every core and cache domain";
    return "on every core and cache domain of CPUs " + cpulisttext(r.eachcpus) + ", " +
           std::to_string(r.eachcpus.size()) + " of the node's " + std::to_string(r.topologycpus);
}

std::string formattable(const runresults &r)
{
    // A null figure of a simulated run reads "not simulated".
    bool simulated = r.caches.has_value();
    std::string t = "papiprobes " + r.version + " on " + visible(r.host);
    if (r.cpumodel)
        t += " (" + visible(*r.cpumodel) + ")";
    t += ", " + cpusheadtext(r);
    t += ", " + provenancetext(r.made) + "\n";
    if (!r.unitsnote.empty())
        t += r.unitsnote + "\n";
    if (simulated)
        t += simulatedtext(*r.caches) + "\n";
    if (!r.references.empty())
        t += "judged against the site references in " + r.references + "\n";
    std::optional<std::string> shared = sharedhint(r);
    for (const programresult &p : r.programs) {
        t += "\n" + p.program + ": " + std::to_string(p.completed) + " of " + std::to_string(p.requested) + " runs";
        // On units, each unit's throttling is said with it.
        if (p.throttled && !r.cpus)
            t += ", " + throttledwords(p);
        t += "\n";
        if (p.completed > 0) {
            // Wide enough for the longest key (simulation adds longer ones).
            size_t w = 22;
            for (const auto &f : p.figures)
                w = std::max(w, f.first.size() + 2);
            for (const auto &d : p.derived)
                w = std::max(w, d.first.size() + 2);
            t += pad("figure", w, false) + pad("median", 18, true) + pad("min", 18, true) +
                 pad("max", 18, true) + pad("cv %", 9, true) + "\n";
            for (const auto &[key, s] : p.figures)
                t += pad(key, w, false) + pad(readable(s.median, true, simulated), 18, true) +
                     pad(readable(s.min, true, simulated), 18, true) +
                     pad(readable(s.max, true, simulated), 18, true) +
                     pad(s.cv ? fixed(*s.cv * 100, 2) : "-", 9, true) + "\n";
            t += pad("derived", w, false) + pad("median", 18, true) + "  " + pad("verdict", 10, false) +
                 "range\n";
            for (const auto &[key, d] : p.derived) {
                std::string range = rangetext(d);
                if (d.ref)
                    range += (range.empty() ? "" : ", ") + referencetext(*d.ref);
                t += pad(key, w, false) + pad(readable(d.median, false, simulated), 18, true) + "  " +
                     pad(verdictname(d.judged), 10, false) + range + "\n";
            }
            for (const auto &[key, d] : p.derived)
                if (d.judged == verdict::outside &&
                    (d.missedrange == missed::reference || whyexpected(p.program, key)))
                    t += "  " + key + " is " + outsidewords(p.program, key, d) + slowwords(d) + "\n";
        }
        if (r.cpus) {
            t += unitfaults(r, p, shared.has_value());
        } else if (p.failed) {
            const failure &f = *p.failed;
            t += failurehead(f) + ":\n" + indented(visible(f.message), "  ");
            if (f.hint && !shared)
                t += "hint: " + *f.hint + "\n";
        }
    }
    if (shared)
        t += "\nhint, for every program: " + *shared + "\n";
    return t + "\n" + verdictline(r) + "\n";
}
