/*
 * Runs one program up to the requested number of times and turns what its children leave into
 * figures and verdicts. measure starts one child at a time, and failureof either fills a figureset
 * from the child's report or says why there is none. A simulated run wraps this: its command line
 * and environment replace or extend the plain ones, and its window is added to the figures after a
 * good report. The first failure ends the loop, and summarizeruns then works on the runs completed
 * before it.
 */
#include "measure.h"

#include "child.h"
#include "cli.h"
#include "judge/verdict.h"
#include "numbers.h"
#include "report.h"
#include "stats.h"

static std::string trimmed(const std::string &text)
{
    // Text that is empty or only newlines gives npos, and so an empty string; "oops\n\n" has its
    // last other character at 3 and gives "oops".
    size_t end = text.find_last_not_of('\n');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Said of a stream a child wrote more of than the runner keeps.
static std::string dropnote(const char *stream, size_t dropped)
{
    return stream + std::string(" cut to its first ") + std::to_string(CAPTURE_LIMIT) + " bytes, " +
           std::to_string(dropped) + " more dropped";
}

// What a run that did not give a report left, as a failure; null when it
// gave one, which figures then holds.
static std::optional<failure> failureof(const programdef &p, int run, const childresult &c,
                                        double timeout, const countingfacts &facts,
                                        figureset &figures)
{
    failure f;
    f.run = run;
    f.exitstatus = c.exitstatus;
    if (c.signal)
        f.signal = signalname(*c.signal);
    std::string err = trimmed(c.err);
    if (c.errdropped)
        err += "\n(" + dropnote("standard error", c.errdropped) + ")";
    // The runner's own account first; the program's standard error, kept
    // as it came, after it.
    std::string account;
    // The order matters: a child past its limit is killed with SIGKILL and so carries a signal
    // too, and testing the signal first would hide the time-out.
    if (!c.spawnerror.empty())
        account = c.spawnerror;
    else if (c.timedout)
        account = "timed out after " + shortest(timeout) + " s";
    else if (c.signal)
        account = "killed by " + *f.signal;
    else if (!c.exitstatus)
        account = "ended without an exit status";
    else if (*c.exitstatus != 0 && err.empty())
        account = "exited with status " + std::to_string(*c.exitstatus) + " and no message";
    else if (*c.exitstatus == 0) {
        std::string error;
        // A report is a few short lines: one cut short is none.
        bool read = readreport(p, c.out, figures, error);
        if (read && !c.outdropped)
            return std::nullopt;
        account = read ? "more on standard output than a report" : error;
        if (c.outdropped)
            account += " (" + dropnote("standard output", c.outdropped) + ")";
    }
    // No account is left when the program exited with a non-zero status and wrote to standard
    // error: its own words are then the whole message.
    if (account.empty())
        f.message = err;
    else
        f.message = err.empty() ? account : account + "\n" + err;
    if (c.exitstatus && *c.exitstatus == 1)
        f.hint = hintfor(c.err, facts);
    return f;
}

programresult measure(const programdef &p, const measurespec &spec, const machine &m,
                      const countingfacts &facts, const std::function<void(int run)> &status)
{
    programresult r;
    r.program = p.name;
    r.requested = spec.runs;
    std::vector<figureset> runs;
    std::optional<std::string> path = findprogram(p.name);
    if (!path) {
        r.failed = failure{1, std::nullopt, std::nullopt,
                           p.name + " not found beside papiprobes nor on PATH", std::nullopt};
    }
    // With no path the loop is skipped, but the summary below still lists each figure and derived
    // value.
    for (int run = 1; path && run <= spec.runs; run++) {
        status(run);
        childspec c;
        c.argv = spec.prefix;
        c.argv.push_back(*path);
        c.env = spec.env;
        c.cpu = spec.cpu;
        c.timeout = spec.timeout;
        c.tick = spec.tick;
        c.onstop = spec.onstop;
        std::optional<simrun> sim;
        std::string error;
        if (spec.sim) {
            sim = startsim(spec.sim->valgrind, spec.sim->lib, *path, spec.sim->caches, error);
            if (!sim) {
                r.failed = failure{run, std::nullopt, std::nullopt, error, std::nullopt};
                break;
            }
            c.argv = sim->argv;
            c.env.insert(c.env.end(), sim->env.begin(), sim->env.end());
            // The lambda holds sim by reference, which is sound because runchild returns only
            // after the child is done. On a stop signal papiprobes ends inside runchild, so the
            // endsim below is not reached.
            c.onstop = [&sim, &spec] {
                endsim(*sim);
                if (spec.onstop)
                    spec.onstop();
            };
        }
        figureset figures;
        childresult child = runchild(c);
        r.failed = failureof(p, run, child, spec.timeout, facts, figures);
        if (sim) {
            // valgrind's own complaint, where the program had none; a run
            // killed past its limit has nothing to add.
            std::string log = trimmed(simlog(*sim));
            if (r.failed && !child.timedout && trimmed(child.err).empty() && !log.empty())
                r.failed->message += "\n" + log;
            else if (!r.failed && !takewindow(*sim, figures, error))
                r.failed = failure{run, child.exitstatus, std::nullopt, error, std::nullopt};
            endsim(*sim);
        }
        if (r.failed)
            break;
        // Only whole runs get here: if run 3 of 5 fails, two are kept and failed names run 3.
        runs.push_back(figures);
    }
    summarizeruns(p, runs, m, r);
    return r;
}

void summarizeruns(const programdef &p, const std::vector<figureset> &runs, const machine &m,
                   programresult &r)
{
    // Lists are emptied first, so a repeated call on the same r does not double them; requested
    // and failed are left alone.
    r.completed = (int)runs.size();
    r.figures.clear();
    r.derived.clear();
    for (const std::string &key : p.figures) {
        std::vector<figure> values;
        for (const figureset &f : runs) {
            auto it = f.find(key);
            // A figure missing from a run still takes a place as null, so values line up with the
            // runs.
            values.push_back(it == f.end() ? std::nullopt : it->second);
        }
        r.figures.push_back({key, summarize(values)});
    }
    for (const deriveddef &d : p.derived) {
        derivedresult dr;
        // Computed within each run, then the median taken: ratios 10/2, 30/3 and 20/10 give 5, 10
        // and 2, median 5, where the ratio of the medians, 20/3, would mix runs.
        for (const figureset &f : runs)
            dr.values.push_back(d.compute(f));
        dr.median = median(dr.values);
        range expected = d.expect(m);
        dr.low = expected.low;
        dr.high = expected.high;
        dr.judged = judge(expected, dr.median);
        r.derived.push_back({d.key, dr});
    }
}
