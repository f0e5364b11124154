// merge's JSON, written member by member as one tree's dump(2) would be.
#include "formats/mergeformat.h"

#include <nlohmann/json.hpp>

#include "core/numbers.h"

using nlohmann::ordered_json;

static ordered_json baselinejson(const baselinecomparison &b)
{
    ordered_json figures = ordered_json::array();
    for (const figurechange &f : b.figures) {
        std::vector<std::pair<const std::string, ordered_json>> hosts;
        ordered_json changed = ordered_json::array();
        for (const hostchange &h : f.hosts) {
            hosts.emplace_back(h.host, ordered_json{{"earlier", h.before},
                                                    {"now", h.now},
                                                    {"change", h.change ? ordered_json(*h.change) : ordered_json()}});
            if (h.changed)
                changed.push_back(h.host);
        }
        ordered_json entry = {{"figure", f.figure},
                              {"cpu_model", f.group.cpumodel},
                              {"kind", f.group.kind},
                              {"since", f.since.empty() ? ordered_json() : ordered_json(f.since)},
                              {"judged", f.judged},
                              {"median_change", f.medianchange ? ordered_json(*f.medianchange) : ordered_json()},
                              {"moved", f.moved},
                              {"changed", changed}};
        entry["hosts"] = ordered_json::object_t(hosts.begin(), hosts.end());
        figures.push_back(std::move(entry));
    }
    ordered_json j = {{"documents", b.documents}};
    for (const notcomparedlist &l : notcompared(b))
        j[l.key] = *l.hosts;
    j["figures"] = std::move(figures);
    return j;
}

// Appends dumped, a value's dump(2), as it stands nested depth levels deep
// in a document dump(2) writes: a line break in it is always the layout's,
// since strings carry theirs escaped.
static void nested(std::string &out, const std::string &dumped, int depth)
{
    for (size_t at = 0; at < dumped.size();) {
        size_t end = std::min(dumped.find('\n', at), dumped.size() - 1) + 1;
        out.append(dumped, at, end - at);
        if (dumped[end - 1] == '\n')
            out.append(2 * depth, ' ');
        at = end;
    }
}

static std::string jsonnumber(double v) { return ordered_json(v).dump(); }

// v as nlohmann writes a string, appended to t: a name of printable ASCII
// without quote or backslash, nearly every host's, needs no escape.
static void appendjsonstring(std::string &t, const std::string &v)
{
    for (unsigned char ch : v)
        if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') {
            t += ordered_json(v).dump();
            return;
        }
    t += '"';
    t += v;
    t += '"';
}

static std::string jsonstring(const std::string &v)
{
    std::string t;
    appendjsonstring(t, v);
    return t;
}

// What nested(out, dump(2) of the strings as an array, depth) gives.
template <class list> static void jsonstrings(std::string &out, const list &strings, int depth)
{
    if (strings.empty()) {
        out += "[]";
        return;
    }
    std::string in(2 * depth + 2, ' ');
    out += "[";
    bool first = true;
    for (const std::string &s : strings) {
        out += first ? "\n" : ",\n";
        out += in;
        appendjsonstring(out, s);
        first = false;
    }
    out += "\n" + std::string(2 * depth, ' ') + "]";
}

// A slice of fig's entry as dump(2) of its object gives it, nested depth
// levels deep: the first slice with the entry's head, the last with its
// outliers and end.
static std::string jsonslice(const figurecomparison &fig, const slice &sl, int depth)
{
    std::string in(2 * depth + 2, ' '), in2(2 * depth + 4, ' '), t;
    t.reserve((sl.last - sl.first) * 48 + 256);
    if (sl.first == 0)
        t += "{\n" + in + "\"cluster_median\": " + jsonnumber(fig.clustermedian) + ",\n" + in +
             "\"mad\": " + jsonnumber(fig.mad) + ",\n" + in + "\"judged\": " + (fig.judged ? "true" : "false") +
             ",\n" + in + "\"hosts\": {";
    // The medians from one dump of them all, the text of one dump each.
    std::vector<double> medians;
    medians.reserve(sl.last - sl.first);
    for (size_t i = sl.first; i < sl.last; i++)
        medians.push_back(fig.hosts[i].median);
    std::string numbers = ordered_json(medians).dump();
    size_t at = 1;
    for (size_t i = sl.first; i < sl.last; i++) {
        t += i ? ",\n" : "\n";
        t += in2;
        appendjsonstring(t, fig.hosts[i].host);
        t += ": ";
        size_t end = std::min(numbers.find(',', at), numbers.size() - 1);
        t.append(numbers, at, end - at);
        at = end + 1;
    }
    if (sl.last == fig.hosts.size()) {
        t += "\n" + in + "},\n" + in + "\"outliers\": [";
        bool any = false;
        for (const hostmedian &h : fig.hosts)
            if (h.outlier) {
                t += (any ? ",\n" : "\n") + in2 + jsonstring(h.host);
                any = true;
            }
        t += any ? "\n" + in + "]" : std::string("]");
        t += "\n" + std::string(2 * depth, ' ') + "}";
    }
    return t;
}

// The failures of list, each as the document gave it.
static ordered_json failurejson(const std::vector<hostfailure> &list)
{
    ordered_json a = ordered_json::array();
    for (const hostfailure &f : list) {
        ordered_json entry = {{"host", f.host.empty() ? ordered_json(nullptr) : ordered_json(f.host)},
                              {"file", f.file},
                              {"program", f.program.empty() ? ordered_json(nullptr) : ordered_json(f.program)},
                              {"message", f.message}};
        // As the document gave them; an older runner's give neither.
        if (!f.reason.empty())
            entry["reason"] = f.reason;
        if (!f.hint.empty())
            entry["hint"] = f.hint;
        a.push_back(std::move(entry));
    }
    return a;
}

static ordered_json unitsjson(const std::vector<hostunit> &list)
{
    ordered_json units = ordered_json::array();
    for (const hostunit &u : list)
        units.push_back({{"unit", unitname(u)},
                         {"host", u.host.str()},
                         {"cpu", u.unit.cpu},
                         {"cpus", cpulisttext(u.unit.cpus)},
                         {"program", u.unit.program},
                         {"figure", u.unit.figure.empty() ? ordered_json(nullptr) : ordered_json(u.unit.figure)},
                         {"fault", u.unit.fault},
                         {"reason", u.unit.reason.empty() ? ordered_json(nullptr) : ordered_json(u.unit.reason)},
                         {"median", u.unit.median ? ordered_json(*u.unit.median) : ordered_json(nullptr)},
                         {"low", u.unit.cpus.size() > 1 && u.unit.low ? ordered_json(*u.unit.low) : ordered_json(nullptr)},
                         {"high", u.unit.cpus.size() > 1 && u.unit.high ? ordered_json(*u.unit.high) : ordered_json(nullptr)}});
    return units;
}

// Hosts at fault whose provenance differs from their group's.
static ordered_json differsjson(const std::vector<hostdiffers> &differs)
{
    std::vector<std::pair<const std::string, ordered_json>> hosts;
    for (const hostdiffers &d : differs) {
        ordered_json fields = ordered_json::object();
        for (const provenancediff &f : d.fields)
            fields[PROVENANCEFIELDS[f.field].key] = {{"value", f.value},
                                                     {"group_value", f.groupvalue},
                                                     {"group_hosts", f.grouphosts},
                                                     {"hosts", f.hosts}};
        hosts.emplace_back(d.host, std::move(fields));
    }
    return ordered_json::object_t(hosts.begin(), hosts.end());
}

// The members after the groups, small beside the figures: one tree.
static ordered_json tailjson(const comparison &c)
{
    ordered_json outside = ordered_json::array();
    auto bound = [](const std::optional<double> &b) { return b ? ordered_json(*b) : ordered_json(nullptr); };
    for (const modeloutside &o : c.outside)
        outside.push_back({{"host", o.host}, {"figure", o.figure}, {"median", o.median}, {"low", bound(o.low)},
                           {"high", bound(o.high)}, {"missed", o.reference ? "reference" : "model"}});
    ordered_json doc = {{"outside", outside}, {"failures", failurejson(c.failures)}};
    if (!c.unmeasured.empty())
        doc["unmeasured"] = failurejson(c.unmeasured);
    if (!c.units.empty())
        doc["units_at_fault"] = unitsjson(c.units);
    if (!c.simulated.empty())
        doc["simulated"] = c.simulated;
    if (!c.firsttime.empty())
        doc["time_span"] = {{"first", c.firsttime}, {"last", c.lasttime}};
    if (c.baseline.given)
        doc["baseline"] = baselinejson(c.baseline);
    // None where all agree.
    if (!c.differs.empty())
        doc["differs"] = differsjson(c.differs);
    return doc;
}

// Writes the figures of group g of c (all, for npos) to out as an object
// whose members stand at depth, slice by slice, giving out to flush as it
// grows.
static void figuresobject(const comparison &c, size_t g, int depth, std::string &out,
                          const std::function<void()> &flush)
{
    out += "{";
    bool first = true;
    eachslice(slicesof(c, g), [&](const slice &sl) { return jsonslice(c.figures[sl.figure], sl, depth); },
              [&](const slice &sl, std::string &text) {
                  if (sl.first == 0) {
                      out += (first ? "\n" : ",\n") + std::string(2 * depth, ' ') +
                             jsonstring(c.figures[sl.figure].name) + ": ";
                      first = false;
                  }
                  out += text;
                  flush();
              });
    out += first ? "}" : "\n" + std::string(2 * depth - 2, ' ') + "}";
}

void mergejson(const comparison &c, const outputsink &emit)
{
    // The document is written member by member, each figure's entry in
    // slices: the text is what one tree's dump(2) would give, but a
    // million hosts' figures are never a tree, nor a text, at once.
    std::string out = "{\n  \"hosts\": ";
    jsonstrings(out, c.hosts, 1);
    auto flush = [&]() {
        if (out.size() > (1 << 20))
            emit(out);
    };
    // The figures stay at the top for one group, as they were before groups.
    if (c.groups.size() == 1) {
        out += ",\n  \"figures\": ";
        figuresobject(c, std::string::npos, 2, out, flush);
    }
    out += ",\n  \"groups\": [";
    for (size_t g = 0; g < c.groups.size(); g++) {
        const hostgroup &hg = c.groups[g];
        ordered_json key = {{"cpu_model", hg.anymodel ? ordered_json(nullptr) : ordered_json(hg.key.cpumodel)},
                            {"kind", hg.key.kind}};
        out += std::string(g ? ",\n" : "\n") + "    {\n      \"key\": ";
        nested(out, key.dump(2), 3);
        out += ",\n      \"hosts\": ";
        jsonstrings(out, hg.hosts, 3);
        out += ",\n      \"figures\": ";
        figuresobject(c, g, 4, out, flush);
        out += "\n    }";
        flush();
    }
    out += c.groups.empty() ? "]" : "\n  ]";
    ordered_json doc = tailjson(c);
    for (const auto &member : doc.items()) {
        out += ",\n  " + ordered_json(member.key()).dump() + ": ";
        nested(out, member.value().dump(2), 1);
    }
    out += "\n}\n";
    emit(out);
}

std::string mergejson(const comparison &c) { return whole(mergejson, c); }
