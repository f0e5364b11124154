#include "mergeinput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "judge/group.h"
#include "results.h"
#include "run/provenance.h"

using nlohmann::json;

// A run document is a few kilobytes, nested six deep, of a few hundred
// values, its longest string a message of at most 64 KiB; these limits lie
// far above any real one and keep a hostile file from taking the memory or
// the stack of a runner that may run as root. The size bounds the text,
// the values and the strings what parsing it costs: half a million values
// make a tree of about 60 MB, and no string is ever held twice its limit,
// so a document at the size limit costs well under 256 MB.
const size_t MAXDOCUMENT = 64 * 1024 * 1024;
const int MAXDEPTH = 128;
const size_t MAXVALUES = 500000;
const size_t MAXSTRING = 1024 * 1024;

// Whether text has a string (or what would be one) longer than MAXSTRING:
// the parser gathers each string whole before it can be refused, growing
// its buffer to twice the string's length.
static bool haslongstring(const std::string &text)
{
    bool in = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (!in) {
            if (ch == '"') {
                in = true;
                start = i;
            }
        } else if (ch == '\\') {
            i++;
        } else if (ch == '"') {
            in = false;
        }
        if (in && i - start > MAXSTRING)
            return true;
    }
    return false;
}

// The one pass over a document: nlohmann's parser building the tree, as
// json::parse does, but through checks that stop it at the first error
// with its byte position, at a document that is not an object, at the
// first array or object nested deeper than MAXDEPTH, or at the value past
// MAXVALUES: the tree never holds more than MAXVALUES values, and a
// document is lexed once, which is most of what merge's time goes to.
struct checkpass {
    int depth = 0;
    size_t values = 0;
    enum { ok, toodeep, toomany, notobject } stop = ok;
    std::string error;
    nlohmann::detail::json_sax_dom_parser<json> tree;

    explicit checkpass(json &root) : tree(root, false) {}

    bool null() { return value() && tree.null(); }
    bool boolean(bool b) { return value() && tree.boolean(b); }
    bool number_integer(json::number_integer_t v) { return value() && tree.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value() && tree.number_unsigned(v); }
    bool number_float(json::number_float_t v, const std::string &s) { return value() && tree.number_float(v, s); }
    bool string(std::string &s) { return value() && tree.string(s); }
    bool binary(json::binary_t &b) { return value() && tree.binary(b); }
    bool key(std::string &k) { return tree.key(k); }
    bool start_object(size_t n) { return open(true) && tree.start_object(n); }
    bool start_array(size_t n) { return open(false) && tree.start_array(n); }
    bool end_object() { return --depth, tree.end_object(); }
    bool end_array() { return --depth, tree.end_array(); }

    bool value()
    {
        if (depth == 0)
            stop = notobject;
        else if (++values > MAXVALUES)
            stop = toomany;
        return stop == ok;
    }

    bool open(bool object)
    {
        if (depth == 0 && !object)
            stop = notobject;
        else if (++depth > MAXDEPTH)
            stop = toodeep;
        else if (++values > MAXVALUES)
            stop = toomany;
        return stop == ok;
    }

    // nlohmann's text without its tag and its position, which comes last
    // here, and without the bytes it last read, which are the document's.
    bool parse_error(size_t byte, const std::string &, const json::exception &e)
    {
        std::string what = e.what();
        size_t at = what.find("] ");
        what = at == std::string::npos ? what : what.substr(at + 2);
        if (what.rfind("parse error", 0) == 0 && (at = what.find(": ")) != std::string::npos)
            what = what.substr(at + 2);
        if ((at = what.find("; last read: ")) != std::string::npos) {
            size_t expected = what.rfind("; expected ");
            what = what.substr(0, at) + (expected != std::string::npos && expected > at ? what.substr(expected) : "");
        }
        error = what + " (at byte " + std::to_string(byte) + ")";
        return false;
    }
};

// No real host name has a control character, and one would split a row
// of merge's table.
static bool printable(const std::string &name)
{
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f)
            return false;
    return true;
}

// The member key of object j, if j is an object that has it; a look-up
// that copies nothing.
static const json *member(const json &j, const char *key)
{
    if (!j.is_object())
        return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Collects the figures with a numeric median of one "figures" or "derived"
// object. A null median (a figure that could not be computed) is no figure;
// anything else that is not a number makes the document malformed.
static bool takemedians(const json *group, const std::string &program, const char *what,
                        std::vector<nodefigure> &out, std::set<std::string> &names, std::string &why)
{
    if (!group) {
        why = program + ": no '" + what + "'";
        return false;
    }
    if (!group->is_object()) {
        why = program + ": '" + what + "' is not an object";
        return false;
    }
    for (auto it = group->begin(); it != group->end(); ++it) {
        if (!printable(it.key())) {
            why = program + ": a figure has a malformed name";
            return false;
        }
        std::string where = program + "." + it.key();
        // The same name under figures and derived, or "a.b" + "c" against
        // "a" + "b.c", would count the host twice in one figure.
        if (!names.insert(where).second) {
            why = "malformed: figure " + where + " given twice";
            return false;
        }
        const json *median = member(it.value(), "median");
        if (!median) {
            why = where + " has no median";
            return false;
        }
        if (median->is_null())
            continue;
        if (!median->is_number()) {
            why = where + ": median is not a number";
            return false;
        }
        nodefigure f;
        f.name = where;
        f.median = median->get<double>();
        // The model's range, kept only where the node judged by it and its
        // bounds are numbers; it only draws the page's second band.
        const json *verdict = member(it.value(), "verdict");
        if (verdict && (*verdict == "expected" || *verdict == "outside")) {
            for (auto [name, bound] : {std::pair{"low", &f.low}, std::pair{"high", &f.high}}) {
                const json *value = member(it.value(), name);
                if (value && value->is_number())
                    *bound = value->get<double>();
            }
            f.rangejudged = f.low || f.high;
            f.outside = *verdict == "outside";
            const json *missed = member(it.value(), "missed"), *ref = member(it.value(), "reference");
            if (f.outside && missed && *missed == "reference") {
                f.missedreference = true;
                for (auto [name, bound] : {std::pair{"low", &f.reflow}, std::pair{"high", &f.refhigh}}) {
                    const json *value = ref ? member(*ref, name) : nullptr;
                    if (value && value->is_number())
                        *bound = value->get<double>();
                }
            }
        }
        out.push_back(f);
    }
    return true;
}

// The units at fault of one program's "units", where it has them. A unit
// is only ever a report of a fault: one that is not shaped as run writes
// it makes the document malformed.
static bool takeunits(const json &prog, const std::string &name, nodedoc &doc, std::string &why)
{
    const json *units = member(prog, "units");
    if (!units || units->is_null())
        return true;
    if (!units->is_array()) {
        why = name + ": 'units' is not a list";
        return false;
    }
    for (const json &u : *units) {
        const json *cpu = member(u, "cpu");
        // CPU numbers as the kernel's affinity calls name them.
        if (!cpu || !cpu->is_number_unsigned() || cpu->get<unsigned long>() >= 1u << 20) {
            why = name + ": a unit has no CPU number";
            return false;
        }
        int n = (int)cpu->get<unsigned long>();
        const json *failure = member(u, "failure");
        if (failure && !failure->is_null())
            doc.units.push_back({name, n, "", "failed", std::nullopt});
        const json *derived = member(u, "derived");
        if (!derived || !derived->is_object())
            continue;
        for (auto it = derived->begin(); it != derived->end(); ++it) {
            if (!printable(it.key())) {
                why = name + ": a unit's figure has a malformed name";
                return false;
            }
            const json *median = member(it.value(), "median");
            std::optional<double> m;
            if (median && median->is_number())
                m = median->get<double>();
            const json *outlier = member(it.value(), "outlier"), *verdict = member(it.value(), "verdict");
            if (outlier && *outlier == true)
                doc.units.push_back({name, n, it.key(), "outlier", m});
            if (verdict && *verdict == "outside")
                doc.units.push_back({name, n, it.key(), "outside", m});
        }
    }
    return true;
}

static bool takeprogram(const json &prog, nodedoc &doc, std::set<std::string> &seen,
                        std::set<std::string> &names, std::string &why)
{
    const json *program = member(prog, "program");
    if (!program || !program->is_string() || program->get_ref<const std::string &>().empty()) {
        why = "a program entry has no program name";
        return false;
    }
    const std::string &name = program->get_ref<const std::string &>();
    if (!printable(name)) {
        why = "a program entry has a malformed program name";
        return false;
    }
    if (!seen.insert(name).second) {
        why = "program " + name + " appears twice";
        return false;
    }
    if (!takeunits(prog, name, doc, why))
        return false;
    const json *failure = member(prog, "failure");
    if (failure && !failure->is_null()) {
        const json *message = member(*failure, "message");
        if (!message || !message->is_string()) {
            why = name + ": failure has no message";
            return false;
        }
        // Reason and hint only help a reader: one that is not a string,
        // or a reason the runner never gives, is left out, not a fault.
        nodefailure f{name, message->get<std::string>(), "", ""};
        const json *reason = member(*failure, "reason");
        if (reason && reason->is_string())
            for (const char *known : FAILUREREASONS)
                if (reason->get<std::string>() == known)
                    f.reason = known;
        const json *hint = member(*failure, "hint");
        if (hint && hint->is_string())
            f.hint = hint->get<std::string>();
        doc.failures.push_back(std::move(f));
        return true;
    }
    for (const char *group : {"figures", "derived"})
        if (!takemedians(member(prog, group), name, group, doc.figures, names, why))
            return false;
    return true;
}

// One cache level of a document's "caches", [size, ways, line].
static std::optional<cache> takecache(const json *level)
{
    if (!level || !level->is_array() || level->size() != 3)
        return std::nullopt;
    long long v[3];
    for (size_t i = 0; i < 3; i++) {
        if (!(*level)[i].is_number_integer())
            return std::nullopt;
        v[i] = (*level)[i].get<long long>();
    }
    return cache{v[0], v[1], v[2]};
}

// The document's group (CPU model and kind) and time; what is missing or
// malformed is left out, for a document of an older runner has none.
static void takeprovenance(const json &j, nodedoc &doc)
{
    const json *model = member(j, "cpu_model"), *time = member(j, "time"), *caches = member(j, "caches");
    if (model && model->is_string() && model->get_ref<const std::string &>().size() <= 256 &&
        printable(model->get_ref<const std::string &>()))
        doc.cpumodel = model->get<std::string>();
    if (time && time->is_string() && isisotime(time->get_ref<const std::string &>()))
        doc.time = time->get<std::string>();
    if (doc.simulated) {
        std::optional<cache> l1 = caches ? takecache(member(*caches, "L1")) : std::nullopt;
        std::optional<cache> ll = caches ? takecache(member(*caches, "LL")) : std::nullopt;
        doc.kind = l1 && ll ? kindof(geometry{*l1, *ll}) : "simulated";
    }
}

// Why text is no run document merge can take, or "" when it is one, which
// doc then holds.
static std::string takedocument(const std::string &text, nodedoc &doc)
{
    if (text.size() > MAXDOCUMENT)
        return "larger than " + std::to_string(MAXDOCUMENT >> 20) + " MiB, which no run document is";
    if (haslongstring(text))
        return "a string longer than " + std::to_string(MAXSTRING >> 20) + " MiB, which no run document has";
    json j;
    checkpass check(j);
    if (!json::sax_parse(text, &check)) {
        if (check.stop == checkpass::toodeep)
            return "nested more than " + std::to_string(MAXDEPTH) + " levels deep, which no run document is";
        if (check.stop == checkpass::toomany)
            return "more than " + std::to_string(MAXVALUES) + " values, which no run document has";
        if (check.stop == checkpass::notobject)
            return "not a papiprobes run document";
        return "not JSON: " + check.error;
    }
    const json *tool = member(j, "tool"), *host = member(j, "host"), *programs = member(j, "programs");
    if (!tool || *tool != "papiprobes")
        return "not a papiprobes run document";
    if (!host || !host->is_string() || host->get_ref<const std::string &>().empty())
        return "no host name";
    if (!printable(host->get_ref<const std::string &>()))
        return "malformed host name (a control character)";
    if (!programs || !programs->is_array())
        return "no list of programs";
    doc.host = host->get<std::string>();
    const json *simulated = member(j, "simulated");
    doc.simulated = simulated && *simulated == true;
    takeprovenance(j, doc);
    std::set<std::string> seen, names;
    std::string why;
    for (const json &prog : *programs)
        if (!takeprogram(prog, doc, seen, names, why))
            break;
    return why;
}

void faildoc(nodedoc &doc, const std::string &why)
{
    nodedoc bad;
    bad.file = doc.file;
    bad.host = doc.host;
    bad.error = why;
    doc = bad;
}

nodedoc parsenodedoc(const std::string &file, const std::string &text)
{
    nodedoc doc;
    doc.file = file;
    std::string why = takedocument(text, doc);
    if (!why.empty())
        faildoc(doc, why);
    return doc;
}

static nodedoc unread(const std::string &file, const std::string &why)
{
    nodedoc doc;
    doc.file = file;
    doc.error = why;
    return doc;
}

bool readupto(int fd, size_t limit, std::string &text, int &error)
{
    struct stat st;
    // The string grows once, not by doubling past the limit.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        text.reserve(std::min((size_t)st.st_size, limit) + 1);
    while (text.size() <= limit) {
        char buf[65536];
        size_t want = std::min(sizeof buf, limit + 1 - text.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
    }
    return true;
}

// merge reads documents on several threads at once. What one document
// may cost is bounded above, but not that many times over: one past this
// size is read and parsed while no other such is, and what it took given
// back before the next. A run document is a few kilobytes, so the threads
// share only that much.
const size_t SHAREDSIZE = 1024 * 1024;
static std::mutex onebyone;

// Reads fd, then closes it.
static nodedoc readfd(int fd, const std::string &file)
{
    std::string text;
    int error = 0;
    bool ok = readupto(fd, SHAREDSIZE, text, error);
    std::unique_lock<std::mutex> alone(onebyone, std::defer_lock);
    if (ok && text.size() > SHAREDSIZE) {
        alone.lock();
        ok = readupto(fd, MAXDOCUMENT, text, error);
    }
    close(fd);
    if (!ok)
        return unread(file, std::string("cannot read: ") + strerror(error));
    if (text.empty())
        return unread(file, "empty");
    nodedoc doc = parsenodedoc(file, text);
    // malloc keeps what a thread freed for that thread: a large document's
    // tree, kept so on each thread that parsed one, would add up.
    if (alone.owns_lock()) {
        std::string().swap(text);
        malloc_trim(0);
    }
    return doc;
}

nodedoc readnodedoc(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return unread(file, std::string("cannot read: ") + strerror(errno));
    return readfd(fd, file);
}

nodedoc readfolderentry(int dirfd, const std::string &name, const std::string &file)
{
    // Not blocking on a FIFO someone left there, not following a link out.
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return unread(file, errno == ELOOP ? "a symbolic link, which merge does not follow in a folder"
                                           : std::string("cannot read: ") + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return unread(file, "not a regular file");
    }
    return readfd(fd, file);
}
