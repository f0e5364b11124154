#include "mergeinput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

// Collects the figures with a numeric median of one "figures" or "derived"
// object. A null median (a figure that could not be computed) is no figure;
// anything else that is not a number makes the document malformed.
static bool takemedians(const json &group, const std::string &program, const char *what,
                        std::vector<nodefigure> &out, std::string &why)
{
    if (!group.is_object()) {
        why = program + ": '" + what + "' is not an object";
        return false;
    }
    for (auto it = group.begin(); it != group.end(); ++it) {
        const json &fig = it.value();
        std::string where = program + "." + it.key();
        if (!fig.is_object() || !fig.contains("median")) {
            why = where + " has no median";
            return false;
        }
        const json &median = fig["median"];
        if (median.is_null())
            continue;
        if (!median.is_number()) {
            why = where + ": median is not a number";
            return false;
        }
        nodefigure f;
        f.name = where;
        f.median = median.get<double>();
        // The model's range, kept only where the node judged by it and its
        // bounds are numbers; it only draws the page's second band.
        if (fig.value("verdict", json()) != "unjudged" && fig.value("verdict", json()).is_string()) {
            for (auto [name, bound] : {std::pair{"low", &f.low}, std::pair{"high", &f.high}})
                if (fig.contains(name) && fig[name].is_number())
                    *bound = fig[name].get<double>();
            f.rangejudged = f.low || f.high;
        }
        out.push_back(f);
    }
    return true;
}

static bool takeprogram(const json &prog, nodedoc &doc, std::set<std::string> &seen,
                        std::string &why)
{
    if (!prog.is_object() || !prog.contains("program") || !prog["program"].is_string() ||
        prog["program"].get<std::string>().empty()) {
        why = "a program entry has no program name";
        return false;
    }
    std::string name = prog["program"].get<std::string>();
    if (!seen.insert(name).second) {
        why = "program " + name + " appears twice";
        return false;
    }
    const json failure = prog.value("failure", json());
    if (!failure.is_null()) {
        if (!failure.is_object() || !failure.contains("message") || !failure["message"].is_string()) {
            why = name + ": failure has no message";
            return false;
        }
        doc.failures.push_back({name, failure["message"].get<std::string>()});
        return true;
    }
    for (const char *group : {"figures", "derived"}) {
        if (!prog.contains(group)) {
            why = name + ": no '" + group + "'";
            return false;
        }
        if (!takemedians(prog[group], name, group, doc.figures, why))
            return false;
    }
    return true;
}

std::optional<nodedoc> parsenodedoc(const std::string &file, const std::string &text,
                                    std::string &error)
{
    json j = json::parse(text, nullptr, false);
    std::string why;
    nodedoc doc;
    doc.file = file;
    if (j.is_discarded()) {
        why = "not JSON";
    } else if (!j.is_object() || j.value("tool", json()) != "papiprobes") {
        why = "not a papiprobes run document";
    } else if (!j.contains("host") || !j["host"].is_string() || j["host"].get<std::string>().empty()) {
        why = "no host name";
    } else if (!j.contains("programs") || !j["programs"].is_array()) {
        why = "no list of programs";
    } else {
        doc.host = j["host"].get<std::string>();
        doc.simulated = j.value("simulated", json()) == true;
        std::set<std::string> seen;
        for (const json &prog : j["programs"])
            if (!takeprogram(prog, doc, seen, why))
                break;
    }
    if (!why.empty()) {
        error = file + ": " + why;
        return std::nullopt;
    }
    return doc;
}

std::optional<nodedoc> readnodedoc(const std::string &file, std::string &error)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    bool ok = fd >= 0;
    while (ok) {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, (size_t)n);
    }
    int saved = errno;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        error = "cannot read " + file + ": " + strerror(saved);
        return std::nullopt;
    }
    return parsenodedoc(file, text, error);
}
