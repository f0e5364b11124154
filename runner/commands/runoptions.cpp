#include "commands/runoptions.h"

#include "core/numbers.h"
#include "catalogue/programs.h"

#include <algorithm>
#include <cmath>
#include <getopt.h>
#include <sched.h>

// A whole non-negative decimal integer, or null.
static std::optional<int> wholenumber(const std::string &text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

std::optional<format> parseformat(const std::string &name)
{
    if (name == "table")
        return format::table;
    if (name == "csv")
        return format::csv;
    if (name == "json")
        return format::json;
    if (name == "html")
        return format::html;
    if (name == "prom")
        return format::prom;
    return std::nullopt;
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
        {"format", 'f', true, "FORMAT", "table (the default), csv, json, html or prom"},
        {"output", 'o', true, "FILE", "write to FILE, replaced as a whole, instead of standard output"},
        {"timeout", 't', true, "SECONDS", "limit each run to SECONDS (default 120; 600 with --simulate)"},
        {"simulate", 'S', false, nullptr, "count in valgrind's cache simulator instead of the PMU (needs valgrind)"},
        {"cache", 'C', false, "L1|LL=SIZE,WAYS,LINE", "with --simulate: this geometry for L1 or LL instead of the machine's"},
        {"references", 'R', false, "FILE|none", "judge against the site's references in FILE, or none"},
        {"drain-reason", 'D', false, "FILE", "also write the reason a health check drains this node for to FILE"},
        {"help", 'h', true, nullptr, "show this help and exit"},
    };
    return docs;
}

bool parserunoptions(int argc, char **argv, const std::vector<int> &allowed, runoptions &o,
                     std::string &error)
{
    static const std::vector<option> longopts = longoptions(runoptiondocs());
    static const std::string shortopts = shortoptions(runoptiondocs());
    std::string cpu;
    bool cpugiven = false;
    // getopt prints its own complaint; the caller prints ours once.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
        std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'n': {
            std::optional<int> n = wholenumber(arg);
            if (!n || *n < 1) {
                error = "RUNS must be a whole number of at least 1, not '" + arg + "'";
                return false;
            }
            o.runs = *n;
            o.runsgiven = true;
            break;
        }
        case 'c':
            cpu = arg;
            cpugiven = true;
            break;
        case 'f': {
            std::optional<format> f = parseformat(arg);
            if (!f) {
                error = "unknown format '" + arg + "' (table, csv, json, html or prom)";
                return false;
            }
            o.output = *f;
            break;
        }
        case 'o':
            if (arg.empty()) {
                error = "-o needs a file name";
                return false;
            }
            o.file = arg;
            break;
        case 'D':
            if (arg.empty()) {
                error = "--drain-reason needs a file name";
                return false;
            }
            o.reasonfile = arg;
            break;
        case 't': {
            std::optional<double> t = parsenumber(arg);
            if (!t || !std::isfinite(*t) || *t <= 0 || *t > 86400 * 365) {
                error = "SECONDS must be a positive number, not '" + arg + "'";
                return false;
            }
            o.timeout = *t;
            o.timeoutgiven = true;
            break;
        }
        case 'h':
            o.help = true;
            return true;
        case 'S':
            o.simulate = true;
            break;
        case 'C': {
            result<cacheoption> c = parsecache(arg);
            if (!c) {
                error = c.failure().message;
                return false;
            }
            o.caches.push_back(*c);
            break;
        }
        case 'R':
            if (arg.empty()) {
                error = "--references needs a file name, or none";
                return false;
            }
            o.references = arg;
            break;
        case ':':
            error = std::string("option -") + (char)optopt + " needs an argument";
            if (optopt == 0)
                error = std::string("option ") + argv[optind - 1] + " needs an argument";
            return false;
        default:
            if (optopt)
                error = std::string("unknown option -") + (char)optopt;
            else
                error = std::string("unknown option ") + argv[optind - 1];
            return false;
        }
    }
    for (int i = optind; i < argc; i++) {
        std::string name = argv[i];
        if (!findprogramdef(name)) {
            error = "unknown program '" + name + "' (colsweep, spinprobe or spinprobe-small)";
            return false;
        }
        // Each program's figures appear once in every format: a second run
        // of them would give duplicate metrics and a document merge refuses.
        if (std::find(o.programs.begin(), o.programs.end(), name) != o.programs.end()) {
            error = "program '" + name + "' named twice";
            return false;
        }
        o.programs.push_back(name);
    }
    if (!o.caches.empty() && !o.simulate) {
        error = "--cache goes with --simulate";
        return false;
    }
    if (o.programs.empty())
        for (const programdef &p : programtable())
            o.programs.push_back(p.name);
    // Simulated counts are the same on every run, and a simulated run takes
    // about a hundred times as long as a real one: spinprobe, the longest,
    // one to two minutes on a busy machine.
    if (o.simulate && !o.runsgiven)
        o.runs = 1;
    if (o.simulate && !o.timeoutgiven)
        o.timeout = SIMULATED_TIMEOUT;

    auto mayrun = [&](int n) { return std::find(allowed.begin(), allowed.end(), n) != allowed.end(); };
    if (cpugiven && cpu == "none") {
        o.cpu = std::nullopt;
    } else if (cpugiven && cpu == "each") {
        o.cpus = cpumode::each;
    } else if (cpugiven && cpu.find_first_of(",-") != std::string::npos) {
        std::optional<std::vector<int>> list = parsecpulist(cpu);
        if (!list) {
            error = "-c takes a CPU, none, each or a list such as 0,8-15, not '" + cpu + "'";
            return false;
        }
        for (int n : *list)
            if (!mayrun(n)) {
                error = "CPU " + std::to_string(n) + " of '" + cpu + "' is not one this process may run on";
                return false;
            }
        o.cpus = cpumode::list;
        o.cpulist = *list;
    } else if (cpugiven) {
        std::optional<int> n = wholenumber(cpu);
        if (!n || !mayrun(*n)) {
            error = "CPU '" + cpu + "' is not one this process may run on";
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
