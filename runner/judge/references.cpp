#include "judge/references.h"

#include "judge/outlier.h"
#include "judge/verdict.h"
#include "core/boundedread.h"
#include "core/numbers.h"
#include "core/text.h"
#include "core/trustedfile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// A references file is a few KiB per CPU model; these limits lie far above
// any real one and keep a hostile file from taking the memory or the stack
// of a runner that runs as root.
static const size_t MAXFILE = 16 * 1024 * 1024;
static const int MAXDEPTH = 16;
static const size_t MAXNAME = 256;
static const long MAXHOSTS = 1000000000;

// A name fit for a table row and a label: printable, of bounded length.
static bool goodname(const std::string &s) { return s.size() <= MAXNAME && !hascontrol(s); }

static bool finitenumber(const json &j, const char *key, double &out)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number())
        return false;
    out = it->get<double>();
    return std::isfinite(out);
}

// What is wrong with a references file: a usage error, as run sees a
// file given that it cannot use.
static error bad(const std::string &why) { return error{why, EXIT_USAGE}; }

static std::optional<error> takefigure(const std::string &name, const json &j, reference &ref)
{
    if (!goodname(name) || name.find('.') == std::string::npos)
        return bad("a figure's name is not PROGRAM.KEY");
    if (!j.is_object())
        return bad(name + " is not an object");
    for (const char *key : {"center", "low", "high"}) {
        double v = 0;
        if (!finitenumber(j, key, v))
            return bad(name + ": " + key + " is not a finite number");
        (key[0] == 'c' ? ref.center : key[0] == 'l' ? ref.low : ref.high) = v;
    }
    if (!(ref.low <= ref.center && ref.center <= ref.high))
        return bad(name + ": low, center and high are not in that order");
    auto hosts = j.find("hosts");
    if (hosts == j.end() || !hosts->is_number_integer() || hosts->get<long long>() < 1 ||
        hosts->get<long long>() > MAXHOSTS)
        return bad(name + ": hosts is not a whole number of at least 1");
    ref.hosts = (long)hosts->get<long long>();
    return std::nullopt;
}

static std::optional<error> takegroup(const json &g, size_t n, referencegroup &out)
{
    std::string where = "group " + std::to_string(n + 1);
    if (!g.is_object())
        return bad(where + " is not an object");
    auto model = g.find("cpu_model"), kind = g.find("kind"), figures = g.find("figures");
    out.anymodel = model != g.end() && model->is_null();
    if (!out.anymodel && (model == g.end() || !model->is_string() || !goodname(model->get<std::string>())))
        return bad(where + ": no cpu_model");
    if (kind == g.end() || !kind->is_string() || kind->get<std::string>().empty() ||
        !goodname(kind->get<std::string>()))
        return bad(where + ": no kind");
    if (figures == g.end() || !figures->is_object())
        return bad(where + ": no figures");
    out.key = {out.anymodel ? "" : model->get<std::string>(), kind->get<std::string>()};
    for (auto it = figures->begin(); it != figures->end(); ++it) {
        reference ref;
        if (std::optional<error> e = takefigure(it.key(), it.value(), ref))
            return within(where + ": ", *e);
        out.figures[it.key()] = ref;
    }
    return std::nullopt;
}

result<referenceset> parsereferences(const std::string &text)
{
    if (text.size() > MAXFILE)
        return bad("larger than " + std::to_string(MAXFILE >> 20) + " MiB, which no references file is");
    if (nestsdeeper(text, MAXDEPTH))
        return bad("nested more than " + std::to_string(MAXDEPTH) + " levels deep, which no references file is");
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded())
        return bad("not JSON");
    if (!j.is_object() || j.value("tool", json()) != "papiprobes" || !j.contains("references"))
        return bad("not a papiprobes references file");
    if (j["references"] != 1)
        return bad("a references file of another form than 1");
    referenceset s;
    auto made = j.find("made");
    if (made != j.end() && made->is_string() && goodname(made->get<std::string>()))
        s.made = made->get<std::string>();
    auto groups = j.find("groups");
    if (groups == j.end() || !groups->is_array())
        return bad("no list of groups");
    std::set<std::pair<bool, groupkey>> seen;
    for (size_t i = 0; i < groups->size(); i++) {
        referencegroup g;
        if (std::optional<error> e = takegroup((*groups)[i], i, g))
            return *e;
        if (!seen.insert({g.anymodel, g.key}).second)
            return bad("group " + std::to_string(i + 1) + ": " + grouptext(g.key) + " is there twice");
        s.groups.push_back(g);
    }
    return s;
}

result<referenceset> readreferences(const std::string &file)
{
    // Only a regular file: a FIFO would hold run up before any run, and a
    // device has no end. Of that, at most one byte past the limit is read,
    // so a file that grows cannot run away either. As root, only a file
    // no other user may change: the references drain nodes.
    int fd = -1;
    if (geteuid() == 0) {
        result<int> opened = opentrusted(file, "the references " + file);
        if (!opened)
            return opened.failure();
        fd = *opened;
    } else {
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return bad("cannot read references " + file + ": " + strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return bad("references " + file + ": not a regular file");
    }
    result<std::string> text = readupto(fd, MAXFILE);
    close(fd);
    if (!text)
        return bad("cannot read references " + file + ": " + text.failure().message);
    result<referenceset> s = parsereferences(*text);
    if (!s)
        return within("references " + file + ": ", s.failure());
    return s;
}

std::string formatreferences(const referenceset &s)
{
    using ojson = nlohmann::ordered_json;
    ojson groups = ojson::array();
    for (const referencegroup &g : s.groups) {
        ojson figures = ojson::object();
        for (const auto &[name, ref] : g.figures)
            figures[name] = {{"center", ref.center}, {"low", ref.low}, {"high", ref.high}, {"hosts", ref.hosts}};
        groups.push_back({{"cpu_model", g.anymodel ? ojson(nullptr) : ojson(g.key.cpumodel)},
                          {"kind", g.key.kind},
                          {"figures", figures}});
    }
    ojson doc = {{"tool", "papiprobes"}, {"references", 1}, {"made", s.made}, {"groups", groups}};
    return doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

const reference *findreference(const referenceset &s, const groupkey &g, const std::string &figure)
{
    for (bool any : {false, true})
        for (const referencegroup &rg : s.groups)
            if (rg.anymodel == any && rg.key.kind == g.kind && (any || rg.key.cpumodel == g.cpumodel)) {
                auto it = rg.figures.find(figure);
                return it == rg.figures.end() ? nullptr : &it->second;
            }
    return nullptr;
}

reference makereference(const std::string &figure, const std::vector<double> &medians)
{
    center c = medianmad(medians);
    reference ref;
    ref.center = c.median;
    // A figure of counts is never below 0, however wide its noise.
    normalband band = normalbandof(figure, c.median, c.mad, noisefloor(figure, c.median));
    ref.low = band.low;
    ref.high = band.high;
    ref.hosts = (long)medians.size();
    return ref;
}

// Judges the derived figures of one program's runs, the node's or a unit's.
static void applyto(const programresult &p, std::vector<std::pair<std::string, derivedresult>> &derived,
                    const referenceset &s, const groupkey &g)
{
    for (auto &[key, d] : derived) {
        const reference *ref = findreference(s, g, p.program + "." + key);
        if (!ref)
            continue;
        d.ref = *ref;
        if (d.judged == verdict::outside) {
            d.missedrange = missed::model;
            continue;
        }
        if (!d.median)
            continue;
        d.judged = *d.median < ref->low || *d.median > ref->high ? verdict::outside : verdict::expected;
        if (d.judged == verdict::outside)
            d.missedrange = missed::reference;
    }
}

void applyreferences(runresults &r, const referenceset &s, const std::string &file)
{
    r.references = file;
    groupkey g{r.cpumodel.value_or(""), kindof(r.caches)};
    for (programresult &p : r.programs) {
        applyto(p, p.derived, s, g);
        // Each unit is judged as a node is; but a reference is what whole
        // nodes gave, which a unit of one kind of several (an efficiency
        // core, a favoured one) is not by design.
        if (p.kinds.size() <= 1)
            for (unitresult &u : p.units)
                applyto(p, u.result.derived, s, g);
    }
}

std::string referencetext(const reference &ref)
{
    return "reference " + brief(ref.low) + " to " + brief(ref.high) + " (" + plural(ref.hosts, "host", "hosts") + ", center " + brief(ref.center) + ")";
}

const char *missedname(const derivedresult &d)
{
    if (d.judged != verdict::outside)
        return nullptr;
    return d.missedrange == missed::reference ? "reference" : "model";
}

std::string outsidewords(const std::string &program, const std::string &key, const derivedresult &d)
{
    if (d.missedrange != missed::reference || !d.ref || !d.median) {
        const std::string *why = whyexpected(program, key);
        return "outside " + rangetext(d) + (why ? ": " + *why : "");
    }
    const reference &ref = *d.ref;
    std::string words = "outside the site reference " + brief(ref.low) + " to " + brief(ref.high) + " of " +
                        plural(ref.hosts, "host", "hosts") + " of its CPU model (center " + brief(ref.center) + ")";
    if (ref.center != 0)
        words += ": " + fixed(*d.median / ref.center * 100, 1) + " % of the center";
    return words;
}
