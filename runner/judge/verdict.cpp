/*
 * Turns a median and a range into a verdict, and a judged run into its exit status, its one-word
 * verdict and its closing line. The run-level functions judge nothing themselves: they read stored
 * verdicts, failures and outlier flags, so they belong after all judging. Each walks the programs
 * and units on its own, so a new sort of fault has to be considered in each of them.
 */
#include "judge/verdict.h"

#include "core/status.h"
#include "core/text.h"
#include "judge/unitfaults.h"
#include "core/numbers.h"
#include "catalogue/programs.h"

verdict judge(const range &r, figure median)
{
    if (!r.judged || !median)
        return verdict::unjudged;
    // Both bounds are inclusive: in 0.9 to 2.5 a median of 2.5 is expected. An open bound excludes
    // nothing.
    if ((r.low && *median < *r.low) || (r.high && *median > *r.high))
        return verdict::outside;
    return verdict::expected;
}

const char *verdictname(verdict v)
{
    switch (v) {
    case verdict::expected:
        return "expected";
    case verdict::outside:
        return "outside";
    default:
        return "unjudged";
    }
}

int exitstatusof(const runresults &r)
{
    bool outside = false;
    for (const programresult &p : r.programs) {
        // Returning at once lets a failed program outrank any outside figure already found.
        if (p.failed)
            return EXIT_FAILED;
        for (const auto &d : p.derived)
            outside = outside || d.second.judged == verdict::outside;
        // A unit outside its range or off its node's other units is a
        // fault the node's summary can hide.
        for (const unitresult &u : p.units)
            outside = outside || unitatfault(u);
    }
    return outside ? EXIT_OUTSIDE : EXIT_OK;
}

bool unmeasuredreason(const std::string &reason)
{
    // The match is on exact strings; a reason not listed here makes runverdict say "failed".
    return reason == "no_pmu" || reason == "not_permitted" || reason == "counters_busy";
}

std::string runverdict(const runresults &r)
{
    bool failed = false, unmeasured = false, outside = false, outlier = false;
    auto failure = [&](const std::optional<struct failure> &f) {
        if (f)
            (unmeasuredreason(f->reason) ? unmeasured : failed) = true;
    };
    for (const programresult &p : r.programs) {
        failure(p.failed);
        for (const auto &d : p.derived)
            outside = outside || d.second.judged == verdict::outside;
        for (const unitresult &u : p.units) {
            failure(u.result.failed);
            for (const auto &d : u.result.derived) {
                outside = outside || d.second.judged == verdict::outside;
                outlier = outlier || d.second.outlier;
            }
        }
    }
    // The order is the precedence. One failure of another reason outweighs any number of
    // unmeasured ones, so "unmeasured" means that every failure was of that sort.
    return failed ? "failed" : unmeasured ? "unmeasured" : outside ? "outside" : outlier ? "outlier" : "pass";
}

std::string verdictline(const runresults &r)
{
    size_t outside = 0, failed = 0, units = 0;
    for (const programresult &p : r.programs) {
        // Only the node's own figures are counted here; a unit's outside figures show up as one
        // unit at fault, however many it has.
        for (const auto &d : p.derived)
            outside += d.second.judged == verdict::outside;
        failed += p.failed.has_value();
        for (const unitresult &u : p.units)
            units += unitatfault(u);
    }
    int status = exitstatusof(r);
    if (status == EXIT_OK) {
        // A figure with a range but no value (a simulated run's cycles and
        // time) was not judged: "all expected" would claim it was.
        size_t judged = 0;
        std::string missing;
        for (const programresult &p : r.programs) {
            std::string keys;
            for (const auto &[key, d] : p.derived) {
                judged += d.judged != verdict::unjudged;
                // A figure with neither bound is not listed, as there was nothing to judge it
                // against.
                if (d.judged == verdict::unjudged && !d.median && (d.low || d.high))
                    keys += (keys.empty() ? "" : ", ") + key;
            }
            if (!keys.empty())
                missing += (missing.empty() ? "" : "; ") + p.program + " " + keys;
        }
        if (missing.empty())
            return "verdict: all figures expected";
        return "verdict: " + plural(judged, "figure", "figures") + " judged, " + (judged == 1 ? "expected" : "all expected") +
               "; not judged, " + (r.caches ? "not simulated: " : "no value: ") + missing;
    }
    std::string said;
    // Empty parts are skipped so that no stray comma appears: with only three units at fault the
    // line reads "verdict: 3 units at fault: exit 4".
    for (const std::string &part : {outside ? plural(outside, "figure", "figures") + " outside" : "",
                                    units ? plural(units, "unit", "units") + " at fault" : "",
                                    failed ? plural(failed, "program", "programs") + " failed" : ""})
        if (!part.empty())
            said += (said.empty() ? "" : ", ") + part;
    return "verdict: " + said + ": exit " + std::to_string(status);
}

std::string rangetext(const figure &low, const figure &high, std::string (*number)(double))
{
    // Both bounds are tested first, since either single test below would also match and drop the
    // other bound.
    if (low && high)
        return number(*low) + " to " + number(*high);
    if (high)
        return "at most " + number(*high);
    if (low)
        return "at least " + number(*low);
    return "";
}

std::string rangetext(const derivedresult &d)
{
    return rangetext(d.low, d.high, shortest);
}

const std::string *whyexpected(const std::string &program, const std::string &key)
{
    // The result points into the catalogue entry itself, so the caller does not own it. An unknown
    // program and an unknown key both give null.
    const programdef *def = findprogramdef(program);
    if (def)
        for (const deriveddef &dd : def->derived)
            if (dd.key == key)
                return &dd.why;
    return nullptr;
}
