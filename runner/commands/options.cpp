#include "commands/options.h"

#include "catalogue/programs.h"
#include "commands/table.h"

#include <algorithm>
#include <getopt.h>

void optionlines(FILE *out, const std::vector<optiondoc> &docs)
{
    for (const optiondoc &d : docs) {
        std::string tag = d.letter ? std::string("-") + (char)d.val + ", " : "    ";
        tag += std::string("--") + d.name;
        if (d.value)
            tag += std::string("=") + d.value;
        fprintf(out, "  %-32s %s\n", tag.c_str(), d.help);
    }
}

// The formats' names, in the order -f lists them.
static const std::pair<format, const char *> FORMATNAMES[] = {
    {format::table, "table"}, {format::csv, "csv"}, {format::json, "json"}, {format::html, "html"}, {format::prom, "prom"},
};

std::optional<format> parseformat(const std::string &name)
{
    for (const auto &[f, n] : FORMATNAMES)
        if (name == n)
            return f;
    return std::nullopt;
}

// words as a list in prose: "a, b or c".
static std::string alternatives(const std::vector<std::string> &words)
{
    std::string s;
    for (size_t i = 0; i < words.size(); i++)
        s += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return s;
}

static std::string formatlist(const std::vector<format> &formats)
{
    std::vector<std::string> names;
    for (format f : formats)
        for (const auto &[g, n] : FORMATNAMES)
            if (f == g)
                names.push_back(n);
    return alternatives(names);
}

optiondoc formatoption(const char *help) { return {"format", 'f', true, "FORMAT", help}; }
optiondoc outputoption(const char *help) { return {"output", 'o', true, "FILE", help}; }
optiondoc groupbyoption(const char *help) { return {"group-by", 'g', false, "cpu_model|none", help}; }
optiondoc helpoption() { return {"help", 'h', true, nullptr, "show this help and exit"}; }

optiondoc filesfromoption()
{
    return {"files-from", 'F', false, "LIST", "also the documents named in LIST, one path a line (- for standard input)"};
}

// getopt_long's table for docs, ended by its zero entry.
static std::vector<option> longoptions(const std::vector<optiondoc> &docs)
{
    std::vector<option> opts;
    for (const optiondoc &d : docs)
        opts.push_back({d.name, d.value ? required_argument : no_argument, nullptr, d.val});
    opts.push_back({nullptr, 0, nullptr, 0});
    return opts;
}

// getopt_long's short options for docs, led by ':' so that a missing value
// is told from an unknown option.
static std::string shortoptions(const std::vector<optiondoc> &docs)
{
    std::string s = ":";
    for (const optiondoc &d : docs) {
        if (!d.letter)
            continue;
        s += (char)d.val;
        if (d.value)
            s += ':';
    }
    return s;
}

// Takes a shared option into s: false with error set for a value refused,
// nullopt when val is none of them.
static std::optional<bool> takeshared(int val, const std::string &arg, const commanddef &c, sharedoptions &s,
                                      std::string &error)
{
    switch (val) {
    case 'f': {
        std::optional<format> f = parseformat(arg);
        if (!f) {
            error = "unknown format '" + arg + "' (" + formatlist(c.formats) + ")";
            return false;
        }
        // Metrics are a node's own; a comparison of nodes is none.
        if (std::find(c.formats.begin(), c.formats.end(), *f) == c.formats.end()) {
            error = "-f " + arg + " is for papiprobes run; " + c.name + " writes " + formatlist(c.formats);
            return false;
        }
        s.output = *f;
        return true;
    }
    case 'o':
        // An empty name would quietly mean standard output.
        if (arg.empty()) {
            error = "-o needs a file name";
            return false;
        }
        s.file = arg;
        return true;
    case 'g':
        if (arg != "cpu_model" && arg != "none") {
            error = "--group-by takes cpu_model or none, not '" + arg + "'";
            return false;
        }
        s.bymodel = arg == "cpu_model";
        return true;
    case 'F':
        if (arg.empty()) {
            error = "--files-from needs a file name";
            return false;
        }
        s.lists.push_back(arg);
        return true;
    }
    return std::nullopt;
}

// getopt_long's refusal of argv's option at optind: a missing value
// (':') or an option c does not take.
static std::string refusal(int opt, char **argv, const commanddef &c)
{
    std::string written = argv[optind - 1];
    if (opt == ':' && c.namedinerrors)
        return "option " + written + " needs a value";
    if (opt == ':')
        return optopt ? std::string("option -") + (char)optopt + " needs an argument"
                      : "option " + written + " needs an argument";
    return "unknown option " + (optopt ? std::string("-") + (char)optopt : written);
}

parsed parseoptions(int argc, char **argv, const commanddef &c, sharedoptions &shared, const optiontaker &take,
                    std::vector<std::string> &operands, std::string &error)
{
    const std::vector<option> longopts = longoptions(c.options());
    const std::string shortopts = shortoptions(c.options());
    // getopt prints its own complaint; the command prints ours once.
    opterr = 0;
    // 0, not 1: glibc then starts afresh, forgetting where in the words of
    // an earlier parse (a test's, say) it had stopped.
    optind = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
        std::string arg = optarg ? optarg : "";
        if (opt == ':' || opt == '?') {
            error = refusal(opt, argv, c);
            return parsed::bad;
        }
        if (opt == 'h')
            return parsed::help;
        std::optional<bool> taken = takeshared(opt, arg, c, shared, error);
        if (taken ? !*taken : take && !take(opt, arg, error))
            return parsed::bad;
    }
    operands.assign(argv + optind, argv + argc);
    return parsed::ok;
}

bool knownprogram(const std::string &name, std::string &error)
{
    if (findprogramdef(name))
        return true;
    error = "unknown program '" + name + "' (" + alternatives(everyprogram()) + ")";
    return false;
}

std::vector<std::string> everyprogram()
{
    std::vector<std::string> names;
    for (const programdef &p : programtable())
        names.push_back(p.name);
    return names;
}
