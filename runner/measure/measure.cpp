#include "measure/measure.h"

#include "measure/child.h"
#include "judge/unitfaults.h"
#include "judge/verdict.h"
#include "core/numbers.h"
#include "measure/programreport.h"
#include "machine/throttle.h"
#include "core/stats.h"
#include "machine/affinity.h"

#include <cstring>

static std::string trimmed(const std::string &text)
{
    size_t end = text.find_last_not_of('\n');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Said of a stream a child wrote more of than the runner keeps.
static std::string dropnote(const char *stream, size_t dropped)
{
    return stream + std::string(" cut to its first ") + std::to_string(CAPTURE_LIMIT) + " bytes, " +
           std::to_string(dropped) + " more dropped";
}

const char *const FAILUREREASONS[15] = {
    "no_pmu",     "not_permitted", "no_counters", "no_event",    "counters_busy",
    "start_failed", "read_failed", "no_memory",   "crashed",     "timeout",
    "bad_report", "exit_status",   "not_found",   "not_started", "simulator",
};

// The pause before a run that found the counters held is tried again: a
// perf session or an agent's sample often lets go within it.
static const double BUSYPAUSE = 0.5;

// colsweep's message when a row cannot be allocated.
static const char MALLOCFAILED[] = "malloc failed";

// Whether a line of text is line, whole; libraries may write lines first.
static bool startsline(const std::string &text, const std::string &line)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (text.compare(pos, end == std::string::npos ? std::string::npos : end - pos, line) == 0)
            return true;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return false;
}

// What a run that did not give a report left, as a failure; null when it
// gave one, which figures then holds.
static std::optional<failure> failureof(const programdef &p, int run, const childresult &c,
                                        double timeout, const countingfacts &facts,
                                        const counterholders *holders, figureset &figures)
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
    f.reason = "exit_status";
    if (c.spawnerror) {
        account = c.spawnerror->message;
        f.reason = "not_started";
    } else if (c.timedout) {
        account = "timed out after " + shortest(timeout) + " s";
        f.reason = "timeout";
    } else if (c.signal) {
        account = "killed by " + *f.signal;
        f.reason = "crashed";
    } else if (!c.exitstatus) {
        account = "ended without an exit status";
        f.reason = "crashed";
    } else if (*c.exitstatus != 0 && err.empty())
        account = "exited with status " + std::to_string(*c.exitstatus) + " and no message";
    else if (*c.exitstatus == 0) {
        // A report is a few short lines: one cut short is none.
        result<figureset> read = readreport(p, c.out);
        if (read)
            figures = *read;
        if (read && !c.outdropped)
            return std::nullopt;
        account = read ? "more on standard output than a report" : read.failure().message;
        if (c.outdropped)
            account += " (" + dropnote("standard output", c.outdropped) + ")";
        f.reason = "bad_report";
    } else if (const char *why = countingreason(c.err, facts))
        f.reason = why;
    else if (startsline(c.err, MALLOCFAILED))
        f.reason = "no_memory";
    if (account.empty())
        f.message = err;
    else
        f.message = err.empty() ? account : account + "\n" + err;
    if (c.exitstatus && *c.exitstatus == 1)
        f.hint = hintfor(c.err, facts, holders);
    return f;
}

// What holds the counters, read at most once per papiprobes: the scan of
// every process's open files takes seconds on a node of many processes
// with many files (scripts/holdersbench.sh), and within one papiprobes'
// runs the holders are the same.
static const counterholders &holdersonce()
{
    static const counterholders h = readholders();
    return h;
}

// Whether a run ended because the counters were held by another program.
static bool isbusy(const childresult &c, const countingfacts &facts)
{
    if (c.spawnerror || c.timedout || c.signal || !c.exitstatus || *c.exitstatus != 1)
        return false;
    const char *why = countingreason(c.err, facts);
    return why && strcmp(why, "counters_busy") == 0;
}

static failure failedwith(int run, std::optional<int> exitstatus, const std::string &message,
                          const char *reason)
{
    failure f;
    f.run = run;
    f.exitstatus = exitstatus;
    f.message = message;
    f.reason = reason;
    return f;
}

// The CPUs whose throttle counts tell of a run on cpu: that one, or, not
// pinned, every CPU the run may land on.
static std::vector<int> watched(const std::optional<int> &cpu)
{
    return cpu ? std::vector<int>{*cpu} : allowedcpus();
}

// One run of p on each of cpus at once (null: not pinned): per CPU its
// failure, or none with its figures in figures, and how far its throttle
// counts rose meanwhile in throttled.
static std::vector<std::optional<failure>> runonce(const programdef &p, const std::string &path,
                                                   const measurespec &spec, const std::vector<std::optional<int>> &cpus,
                                                   int run, const countingfacts &facts,
                                                   std::vector<figureset> &figures,
                                                   std::vector<std::optional<throttling>> &throttled)
{
    size_t n = cpus.size();
    std::vector<std::optional<failure>> failed(n);
    figures.assign(n, figureset{});
    throttled.assign(n, std::nullopt);
    std::vector<std::vector<int>> watch;
    std::vector<std::vector<throttlecounts>> before;
    for (const std::optional<int> &cpu : cpus) {
        watch.push_back(watched(cpu));
        before.push_back(readthrottles(watch.back()));
    }
    // Sized once: each onstop holds a reference to its own.
    std::vector<std::optional<simrun>> sims(n);
    std::vector<childspec> specs;
    std::vector<size_t> started;
    for (size_t i = 0; i < n; i++) {
        childspec c;
        c.argv = spec.prefix;
        c.argv.push_back(path);
        c.env = spec.env;
        c.cpu = cpus[i];
        c.timeout = spec.timeout;
        c.tick = spec.tick;
        c.onstop = spec.onstop;
        if (spec.sim) {
            result<simrun> made = startsim(spec.sim->valgrind, spec.sim->lib, path, spec.sim->caches);
            if (!made) {
                failed[i] = failedwith(run, std::nullopt, made.failure().message, "simulator");
                continue;
            }
            sims[i] = std::move(*made);
            c.argv = sims[i]->argv;
            c.env.insert(c.env.end(), sims[i]->env.begin(), sims[i]->env.end());
            std::optional<simrun> &sim = sims[i];
            c.onstop = [&sim, &spec] {
                endsim(*sim);
                if (spec.onstop)
                    spec.onstop();
            };
        }
        specs.push_back(c);
        started.push_back(i);
    }
    std::vector<childresult> children = runchildren(specs);
    // A run that found the counters held by another program is tried once
    // more after a pause; what holds them is read once, after the retry.
    std::vector<size_t> busy;
    for (size_t k = 0; k < children.size(); k++)
        if (!spec.sim && isbusy(children[k], facts))
            busy.push_back(k);
    const counterholders *holders = nullptr;
    if (!busy.empty()) {
        std::vector<childspec> again;
        for (size_t k : busy) {
            again.push_back(specs[k]);
            again.back().delay = BUSYPAUSE;
        }
        std::vector<childresult> retried = runchildren(again);
        bool still = false;
        for (size_t j = 0; j < busy.size(); j++) {
            children[busy[j]] = retried[j];
            still = still || isbusy(retried[j], facts);
        }
        if (still)
            holders = &holdersonce();
    }
    for (size_t i = 0; i < n; i++)
        throttled[i] = largestrise(before[i], readthrottles(watch[i]));
    for (size_t k = 0; k < started.size(); k++) {
        size_t i = started[k];
        const childresult &child = children[k];
        failed[i] = failureof(p, run, child, spec.timeout, facts, holders, figures[i]);
        if (sims[i]) {
            // valgrind's own complaint, where the program had none; a run
            // killed past its limit has nothing to add.
            std::string log = trimmed(simlog(*sims[i]));
            if (failed[i] && !child.timedout && trimmed(child.err).empty() && !log.empty()) {
                failed[i]->message += "\n" + log;
                failed[i]->reason = "simulator";
            } else if (!failed[i]) {
                if (std::optional<error> e = takewindow(*sims[i], figures[i]))
                    failed[i] = failedwith(run, child.exitstatus, e->message, "simulator");
            }
            endsim(*sims[i]);
        }
    }
    return failed;
}

static std::optional<failure> notfound(const programdef &p)
{
    return failedwith(1, std::nullopt, p.name + " not found beside papiprobes nor on PATH", "not_found");
}

programresult measure(const programdef &p, const measurespec &spec, const machine &m,
                      const countingfacts &facts, const std::function<void(int run)> &status)
{
    programresult r;
    r.program = p.name;
    r.requested = spec.runs;
    std::vector<figureset> runs;
    std::optional<std::string> path = findprogram(p.name);
    if (!path)
        r.failed = notfound(p);
    for (int run = 1; path && run <= spec.runs; run++) {
        status(run);
        std::vector<figureset> figures;
        std::vector<std::optional<throttling>> throttled;
        r.failed = runonce(p, *path, spec, {spec.cpu}, run, facts, figures, throttled)[0];
        addthrottling(r.throttled, throttled[0]);
        if (r.failed)
            break;
        runs.push_back(figures[0]);
    }
    summarizeruns(p, runs, m, r);
    return r;
}

programresult measureunits(const programdef &p, const measurespec &spec, const std::vector<cpuplace> &units,
                           const std::function<machine(int cpu)> &machineof, const countingfacts &facts,
                           const std::function<void(int run, size_t atonce)> &status)
{
    programresult r;
    r.program = p.name;
    r.requested = (long long)spec.runs * (long long)units.size();
    std::optional<std::string> path = findprogram(p.name);
    std::vector<std::vector<figureset>> runs(units.size());
    std::vector<std::optional<failure>> failed(units.size());
    std::vector<std::optional<throttling>> throttled(units.size());
    for (const std::vector<size_t> &group : sidebyside(units, p.unit)) {
        for (int run = 1; run <= spec.runs; run++) {
            // A unit's runs end at its first failure; the others go on.
            std::vector<size_t> going;
            std::vector<std::optional<int>> cpus;
            for (size_t i : group)
                if (!failed[i]) {
                    going.push_back(i);
                    cpus.push_back(units[i].cpu);
                }
            if (going.empty())
                break;
            status(run, going.size());
            std::vector<figureset> figures;
            std::vector<std::optional<failure>> f;
            std::vector<std::optional<throttling>> rose(going.size());
            if (path)
                f = runonce(p, *path, spec, cpus, run, facts, figures, rose);
            else
                f.assign(going.size(), notfound(p));
            for (size_t k = 0; k < going.size(); k++) {
                size_t i = going[k];
                addthrottling(throttled[i], rose[k]);
                if (f[k]) {
                    failed[i] = f[k];
                    failed[i]->cpu = units[i].cpu;
                } else {
                    runs[i].push_back(figures[k]);
                }
            }
        }
    }
    std::vector<figureset> all;
    // The node's summary is judged as its first unit's CPU is, but for
    // its clock, which may be any unit's: the highest of theirs.
    machine node = machineof(units.empty() ? 0 : units[0].cpu);
    for (size_t i = 0; i < units.size(); i++) {
        unitresult u;
        u.cpu = units[i].cpu;
        u.core = units[i].core;
        u.cache = units[i].cache;
        u.kind = units[i].kind;
        u.kindrank = units[i].kindrank;
        u.result.program = p.name;
        u.result.requested = spec.runs;
        u.result.failed = failed[i];
        u.result.throttled = throttled[i];
        // Each CPU's clock is bounded by its own maximum where sysfs
        // gives one: a favoured core's is higher than the rest's.
        machine m = machineof(u.cpu);
        if (m.maxghz && (!node.maxghz || *m.maxghz > *node.maxghz))
            node.maxghz = m.maxghz;
        summarizeruns(p, runs[i], m, u.result);
        all.insert(all.end(), runs[i].begin(), runs[i].end());
        addthrottling(r.throttled, throttled[i]);
        if (failed[i] && !r.failed)
            r.failed = failed[i];
        r.units.push_back(u);
    }
    summarizeruns(p, all, node, r);
    judgeunits(r);
    return r;
}

void summarizeruns(const programdef &p, const std::vector<figureset> &runs, const machine &m,
                   programresult &r)
{
    r.completed = (long long)runs.size();
    r.figures.clear();
    r.derived.clear();
    for (const std::string &key : p.figures) {
        std::vector<figure> values;
        for (const figureset &f : runs) {
            auto it = f.find(key);
            values.push_back(it == f.end() ? std::nullopt : it->second);
        }
        r.figures.push_back({key, summarize(values)});
    }
    for (const deriveddef &d : p.derived) {
        derivedresult dr;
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
