#include "formats/formats.h"

#include "judge/references.h"
#include "judge/verdict.h"

#include <nlohmann/json.hpp>

// Keys stay in the order written, which is the order a person reads.
using json = nlohmann::ordered_json;

static json number(const figure &f) { return f ? json(*f) : json(nullptr); }

static json numbers(const std::vector<figure> &values)
{
    json a = json::array();
    for (const figure &f : values)
        a.push_back(number(f));
    return a;
}

static json failurejson(const std::optional<failure> &f)
{
    if (!f)
        return nullptr;
    return json{{"run", f->run},
                {"exit_status", f->exitstatus ? json(*f->exitstatus) : json(nullptr)},
                {"signal", f->signal ? json(*f->signal) : json(nullptr)},
                {"reason", f->reason},
                {"message", f->message},
                {"hint", f->hint ? json(*f->hint) : json(nullptr)},
                {"cpu", f->cpu ? json(*f->cpu) : json(nullptr)}};
}

static json text(const std::optional<std::string> &s) { return s ? json(*s) : json(nullptr); }

static json slurmjson(const std::optional<slurmjob> &job)
{
    if (!job)
        return nullptr;
    return json{{"job_id", job->jobid}, {"partition", text(job->partition)}};
}

static json referencejson(const std::optional<reference> &ref)
{
    if (!ref)
        return nullptr;
    return json{{"center", ref->center}, {"low", ref->low}, {"high", ref->high}, {"hosts", ref->hosts}};
}

static json cachesjson(const std::optional<geometry> &g)
{
    if (!g)
        return nullptr;
    return json{{"L1", {g->l1.size, g->l1.ways, g->l1.line}}, {"LL", {g->ll.size, g->ll.ways, g->ll.line}}};
}

static json optint(const std::optional<int> &v) { return v ? json(*v) : json(nullptr); }

static json throttledjson(const std::optional<throttling> &t)
{
    if (!t)
        return nullptr;
    return json{{"core", t->core}, {"package", t->package}, {"runs", t->runs}};
}

// A program's runs, the node's or one unit's: their counts, failure,
// figures and derived figures.
static json runsjson(const programresult &p, bool unit)
{
    json figures = json::object();
    for (const auto &[key, s] : p.figures)
        figures[key] = json{{"values", numbers(s.values)}, {"min", number(s.min)},
                            {"median", number(s.median)},  {"max", number(s.max)},
                            {"mean", number(s.mean)},      {"cv", number(s.cv)}};
    json derived = json::object();
    for (const auto &[key, d] : p.derived) {
        derived[key] = json{{"values", numbers(d.values)}, {"median", number(d.median)},
                            {"low", number(d.low)},        {"high", number(d.high)},
                            {"verdict", verdictname(d.judged)},
                            {"reference", referencejson(d.ref)},
                            {"missed", missedname(d) ? json(missedname(d)) : json(nullptr)}};
        if (unit)
            derived[key]["outlier"] = d.outlier;
        derived[key]["throttled"] = d.throttled;
    }
    return json{{"runs_requested", p.requested},
                {"runs_completed", p.completed},
                {"throttled", throttledjson(p.throttled)},
                {"failure", failurejson(p.failed)},
                {"figures", figures},
                {"derived", derived}};
}

std::string formatjson(const runresults &r)
{
    json programs = json::array();
    for (const programresult &p : r.programs) {
        json entry = json{{"program", p.program}};
        entry.update(runsjson(p, false));
        if (r.cpus) {
            json units = json::array();
            for (const unitresult &u : p.units) {
                json unit = {{"cpu", u.cpu},
                             {"core", optint(u.core)},
                             {"cache_domain", optint(u.cache)},
                             {"kind", text(u.kind)}};
                unit.update(runsjson(u.result, true));
                units.push_back(unit);
            }
            entry["units"] = units;
        }
        programs.push_back(entry);
    }
    json doc = {{"tool", "papiprobes"},
                {"version", r.version},
                {"host", r.host},
                {"verdict", runverdict(r)},
                {"exit_status", exitstatusof(r)},
                {"cpu_model", r.cpumodel ? json(*r.cpumodel) : json(nullptr)},
                {"pinned_cpu", r.pinnedcpu ? json(*r.pinnedcpu) : json(nullptr)},
                {"cpus", r.cpus ? json(*r.cpus) : json(nullptr)},
                {"simulated", r.caches.has_value()},
                {"caches", cachesjson(r.caches)},
                {"time", r.made.time},
                {"kernel", text(r.made.kernel)},
                {"papi_version", text(r.made.papiversion)},
                {"microcode", text(r.made.microcode)},
                {"governor", text(r.made.governor)},
                {"bios_version", text(r.made.bios)},
                {"max_mhz", r.made.maxmhz ? json(*r.made.maxmhz) : json(nullptr)},
                {"slurm", slurmjson(r.made.slurm)},
                {"references", r.references.empty() ? json(nullptr) : json(r.references)},
                {"programs", programs}};
    if (!r.unitsnote.empty())
        doc["units_note"] = r.unitsnote;
    // A stray byte in a program's message must not make the document
    // unreadable: invalid UTF-8 is replaced, not thrown on.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
