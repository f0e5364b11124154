#include "commands/runoptions.h"

#include "core/numbers.h"
#include "commands/table.h"

#include <algorithm>
#include <cmath>
#include <sched.h>

// A whole non-negative decimal integer, or null.
static std::optional<int> wholenumber(const std::string &text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

std::optional<std::vector<int>> parsecpulist(const std::string &text)
{
    std::vector<int> cpus;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t dash = item.find('-');
        std::optional<int> low = wholenumber(item.substr(0, dash));
        std::optional<int> high = dash == std::string::npos ? low : wholenumber(item.substr(dash + 1));
        // No CPU numbers past what the kernel's affinity calls can name.
        if (!low || !high || *low > *high || *high >= CPU_SETSIZE)
            return std::nullopt;
        for (int c = *low; c <= *high; c++)
            cpus.push_back(c);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

const std::vector<optiondoc> &runoptiondocs()
{
    static const std::vector<optiondoc> docs = {
        {"runs", 'n', true, "RUNS", "run each program RUNS times (default 5; 1 with --simulate)"},
        {"cpu", 'c', true, "CPU|LIST|none|each", "pin every run to CPU (default: the highest this process may use; none with --simulate) or none; each: on every unit of the node; LIST (0,8-15): on each of its CPUs"},
        formatoption("table (the default), csv, json, html or prom"),
        outputoption("write to FILE, replaced as a whole, instead of standard output"),
        {"timeout", 't', true, "SECONDS", "limit each run to SECONDS (default 120; 600 with --simulate)"},
        {"simulate", 'S', false, nullptr, "count in valgrind's cache simulator instead of the PMU (needs valgrind)"},
        {"cache", 'C', false, "L1|LL=SIZE,WAYS,LINE", "with --simulate: this geometry for L1 or LL instead of the machine's"},
        {"references", 'R', false, "FILE|none", "judge against the site's references in FILE, or none"},
        {"drain-reason", 'D', false, "FILE", "also write the reason a health check drains this node for to FILE"},
        helpoption(),
    };
    return docs;
}

// Takes one of run's own options into o; -c is kept as given in cpu, to be
// read once the rest is known.
static bool takerunoption(int val, const std::string &arg, runoptions &o, std::optional<std::string> &cpu,
                          std::string &error)
{
    switch (val) {
    case 'n': {
        std::optional<int> n = wholenumber(arg);
        if (!n || *n < 1) {
            error = "RUNS must be a whole number of at least 1, not '" + arg + "'";
            return false;
        }
        o.runs = *n;
        o.runsgiven = true;
        return true;
    }
    case 'c':
        cpu = arg;
        return true;
    case 'D':
        if (arg.empty()) {
            error = "--drain-reason needs a file name";
            return false;
        }
        o.reasonfile = arg;
        return true;
    case 't': {
        std::optional<double> t = parsenumber(arg);
        if (!t || !std::isfinite(*t) || *t <= 0 || *t > 86400 * 365) {
            error = "SECONDS must be a positive number, not '" + arg + "'";
            return false;
        }
        o.timeout = *t;
        o.timeoutgiven = true;
        return true;
    }
    case 'S':
        o.simulate = true;
        return true;
    case 'C': {
        result<cacheoption> c = parsecache(arg);
        if (!c) {
            error = c.failure().message;
            return false;
        }
        o.caches.push_back(*c);
        return true;
    }
    case 'R':
        if (arg.empty()) {
            error = "--references needs a file name, or none";
            return false;
        }
        o.references = arg;
        return true;
    }
    return true;
}

// The programs named, each once, or every one.
static bool takeprograms(const std::vector<std::string> &names, runoptions &o, std::string &error)
{
    for (const std::string &name : names) {
        if (!knownprogram(name, error))
            return false;
        // Each program's figures appear once in every format: a second run
        // of them would give duplicate metrics and a document merge refuses.
        if (std::find(o.programs.begin(), o.programs.end(), name) != o.programs.end()) {
            error = "program '" + name + "' named twice";
            return false;
        }
        o.programs.push_back(name);
    }
    if (o.programs.empty())
        o.programs = everyprogram();
    return true;
}

// Where the runs go: -c as given (cpu), or by default the highest CPU of
// allowed, the CPUs this process may run on.
static bool takecpus(const std::optional<std::string> &cpu, const std::vector<int> &allowed, runoptions &o,
                     std::string &error)
{
    auto mayrun = [&](int n) { return std::find(allowed.begin(), allowed.end(), n) != allowed.end(); };
    if (cpu && *cpu == "none") {
        o.cpu = std::nullopt;
    } else if (cpu && *cpu == "each") {
        o.cpus = cpumode::each;
    } else if (cpu && cpu->find_first_of(",-") != std::string::npos) {
        std::optional<std::vector<int>> list = parsecpulist(*cpu);
        if (!list) {
            error = "-c takes a CPU, none, each or a list such as 0,8-15, not '" + *cpu + "'";
            return false;
        }
        for (int n : *list)
            if (!mayrun(n)) {
                error = "CPU " + std::to_string(n) + " of '" + *cpu + "' is not one this process may run on";
                return false;
            }
        o.cpus = cpumode::list;
        o.cpulist = *list;
    } else if (cpu) {
        std::optional<int> n = wholenumber(*cpu);
        if (!n || !mayrun(*n)) {
            error = "CPU '" + *cpu + "' is not one this process may run on";
            return false;
        }
        o.cpu = n;
    } else if (!allowed.empty() && !o.simulate) {
        // Simulated counts do not depend on the CPU, and two simulations
        // pinned to the same one, two users' say, would share it.
        o.cpu = allowed.back();
    }
    return true;
}

bool parserunoptions(int argc, char **argv, const std::vector<int> &allowed, runoptions &o,
                     std::string &error)
{
    sharedoptions shared;
    std::optional<std::string> cpu;
    std::vector<std::string> names;
    parsed p = parseoptions(
        argc, argv, *findcommand("run"), shared,
        [&](int val, const std::string &arg, std::string &e) { return takerunoption(val, arg, o, cpu, e); }, names,
        error);
    if (p == parsed::help)
        o.help = true;
    if (p != parsed::ok)
        return p == parsed::help;
    o.output = shared.output;
    o.file = shared.file;
    if (!takeprograms(names, o, error))
        return false;
    if (!o.caches.empty() && !o.simulate) {
        error = "--cache goes with --simulate";
        return false;
    }
    // Simulated counts are the same on every run, and a simulated run takes
    // about a hundred times as long as a real one: spinprobe, the longest,
    // one to two minutes on a busy machine.
    if (o.simulate && !o.runsgiven)
        o.runs = 1;
    if (o.simulate && !o.timeoutgiven)
        o.timeout = SIMULATED_TIMEOUT;
    return takecpus(cpu, allowed, o, error);
}
