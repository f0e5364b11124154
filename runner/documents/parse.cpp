#include "documents/parse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string_view>

#include "judge/group.h"
#include "judge/verdict.h"
#include "core/numbers.h"
#include "core/results.h"
#include "core/text.h"

using nlohmann::json;

// A run document is a few kilobytes (a few megabytes with a unit per CPU
// of a large node), nested six deep, its longest string a message of at
// most 64 KiB; these limits lie far above any real one and keep a hostile
// file from taking the time, the memory or the stack of a runner that may
// run as root. The document is read as a stream, 64 KiB at a time, and
// only what merge takes from it is kept, so what one costs is its buffer,
// its longest string and what it gives merge: the values bound that last,
// the names' length what each of its entries holds.
const size_t MAXDOCUMENT = 64 * 1024 * 1024;
const int MAXDEPTH = 128;
const size_t MAXVALUES = 500000;
const size_t MAXSTRING = 1024 * 1024;
// A program's name, which each of its figures and units names: real ones
// have a few letters.
const size_t MAXNAME = 256;
// A document up to this size is read whole, one of 256 units per CPU (2 MB)
// among them: each thread keeps the buffer and simdjson's tree of the
// largest it read, the tree reserving some 14 times its size, of which
// two to three are touched.
const size_t MAXWHOLE = 4 * 1024 * 1024;

const provenancefield PROVENANCEFIELDS[NPROVENANCE] = {
    {"microcode", "microcode"}, {"kernel", "kernel"},      {"papi_version", "PAPI"},
    {"governor", "governor"},   {"bios_version", "BIOS"}, {"max_mhz", "max frequency"},
};

namespace {

// The document as nlohmann's parser takes it, an input iterator over the
// file read in chunks. Each chunk is scanned before the parser sees it:
// for a string past MAXSTRING (the parser gathers a string whole before it
// can be refused), and, when compact, to make each run of blanks between
// tokens one blank, which means the same JSON and spares the parser most
// of an indented document's bytes (a parse error's byte position is then
// not the file's: the document is read again as it is for that). The
// stream ends early, with stop set, at such a string, past MAXDOCUMENT or
// at a read error.
struct stream {
    int fd = -1;
    bool compact = true;
    char buf[65536];
    size_t pos = 0, len = 0, total = 0;
    bool eof = false;
    // Where the scan is, across chunks.
    bool instring = false, escaped = false, blank = false;
    size_t stringlength = 0;
    enum { ok, toolarge, longstring, readerror } stop = ok;
    int error = 0;

    __attribute__((noinline)) bool fill()
    {
        pos = len = 0;
        while (!eof && len == 0) {
            ssize_t n = read(fd, buf, std::min(sizeof buf, MAXDOCUMENT + 1 - total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                return end(readerror);
            }
            if (n == 0) {
                eof = true;
                return false;
            }
            total += (size_t)n;
            if (total > MAXDOCUMENT)
                return end(toolarge);
            scan((size_t)n);
        }
        return len > 0;
    }

    bool end(decltype(stop) why)
    {
        stop = why;
        eof = true;
        pos = len = 0;
        return false;
    }

    // The n bytes read into buf, to len bytes for the parser.
    void scan(size_t n)
    {
        size_t w = 0, i = 0;
        while (i < n) {
            if (!instring) {
                char ch = buf[i++];
                bool space = ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
                if (!(space && blank && compact))
                    buf[w++] = compact && space ? ' ' : ch;
                blank = space;
                if (ch == '"') {
                    instring = true;
                    stringlength = 0;
                }
                continue;
            }
            // Up to the string's end or its next escape: a run of content,
            // copied whole.
            size_t run, content;
            if (escaped) {
                escaped = false;
                run = content = 1;
            } else {
                const char *quote = (const char *)memchr(buf + i, '"', n - i);
                size_t upto = quote ? (size_t)(quote - buf) : n;
                const char *backslash = (const char *)memchr(buf + i, '\\', upto - i);
                if (backslash) {
                    run = content = (size_t)(backslash - buf) - i + 1;
                    escaped = true;
                } else {
                    content = upto - i;
                    run = content + (quote ? 1 : 0);
                    instring = !quote;
                    blank = false;
                }
            }
            stringlength += content;
            if (stringlength > MAXSTRING) {
                // What comes before it is still parsed, as far as it goes.
                len = w;
                stop = longstring;
                eof = true;
                return;
            }
            if (w != i)
                memmove(buf + w, buf + i, run);
            w += run;
            i += run;
        }
        len = w;
    }
};

struct streamiterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    stream *s = nullptr;  // null: the end

    bool atend() const { return !s || (s->pos == s->len && !s->fill()); }
    bool operator==(const streamiterator &o) const { return atend() == o.atend(); }
    bool operator!=(const streamiterator &o) const { return !(*this == o); }
    const char &operator*() const { return s->buf[s->pos]; }
    streamiterator &operator++()
    {
        s->pos++;
        return *this;
    }
    streamiterator operator++(int)
    {
        streamiterator was = *this;
        s->pos++;
        return was;
    }
};

// No real name has a control character, and one would split a row of
// merge's table.
bool printable(std::string_view name) { return !hascontrol(name); }

bool goodprogram(const std::string &name) { return name.size() <= MAXNAME && printable(name); }

// One scalar of the document, as the reader's handler is given it.
struct scalar {
    enum { null, boolean, negative, unsignedint, floating, text } type;
    bool b = false;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    std::string_view s = {};

    bool isnumber() const { return type == negative || type == unsignedint || type == floating; }
    double number() const { return type == negative ? (double)i : type == unsignedint ? (double)u : d; }
    bool is(const char *word) const { return type == text && s == word; }
};

// The index of the provenance field named key, or NPROVENANCE.
static size_t provenanceindex(std::string_view key)
{
    size_t i = 0;
    while (i < NPROVENANCE && key != PROVENANCEFIELDS[i].key)
        i++;
    return i;
}

// Provenance field i's value as text, or empty: a short line of printable
// ASCII, or for max_mhz a positive number of MHz.
static std::string provenancetext(const scalar &v, size_t i)
{
    if (std::string(PROVENANCEFIELDS[i].key) == "max_mhz")
        return v.isnumber() && v.number() > 0 && v.number() < 1e7 ? shortest(v.number()) + " MHz" : "";
    if (v.type != scalar::text || v.s.size() > 64)
        return "";
    for (unsigned char ch : v.s)
        if (ch < 0x20 || ch > 0x7e)
            return "";
    return std::string(v.s);
}

// What a figure's object gave, as far as merge looks; of a key given
// twice, the last, as a JSON object keeps it.
struct rawfigure {
    std::string key;
    bool object = false;
    enum { absent, null, number, other } median = absent;
    double value = 0;
    enum { none, expected, outside } verdict = none;
    std::optional<double> low, high, reflow, refhigh;
    bool missedreference = false;
};

struct rawunitfigure {
    std::string key;
    std::optional<double> median;
    bool outlier = false, outside = false;
};

struct rawunit {
    bool cpuok = false;
    int cpu = 0;
    bool failed = false;
    std::string reason;
    bool derivedobject = false;
    std::vector<rawunitfigure> derived;
};

enum class state { absent, null, object, array, other };

struct rawprogram {
    state program = state::absent;
    std::string name;
    state units = state::absent;
    std::vector<rawunit> unitlist;
    state failure = state::absent;
    std::optional<std::string> message;
    std::optional<std::string> reason, hint;  // where they are text
    state groups[2] = {state::absent, state::absent};  // figures, derived
    std::vector<rawfigure> figures[2];
};

enum class at : unsigned char {
    skip, root, programs, program, group, figure, reference, failure,
    units, unit, unitfailure, unitderived, unitfigure, caches, cachelevel
};

struct frame {
    at what;
    std::string key;  // the member whose value comes next
    int which = 0;    // group: figures or derived; cache level: L1 or LL
    size_t items = 0;
};

// The last of each key given twice, in key order, as nlohmann's object
// (a std::map) holds them.
template <class T> void lastbykey(std::vector<T> &v)
{
    std::stable_sort(v.begin(), v.end(), [](const T &a, const T &b) { return a.key < b.key; });
    size_t out = 0;
    for (size_t i = 0; i < v.size(); i++) {
        if (i + 1 < v.size() && v[i + 1].key == v[i].key)
            continue;
        if (out != i)
            v[out] = std::move(v[i]);
        out++;
    }
    v.resize(out);
}

// nlohmann's SAX handler reading a run document: it keeps a stack of what
// each open array or object is, takes the members merge needs where they
// come, and passes over the rest (the runs' values are most of a
// document) holding nothing. Each program entry is checked once it ends,
// in the document's order, as merge takes it.
struct reader {
    nodedoc &doc;
    // The open containers' frames, stack[0, frames); those past it are
    // kept for their keys' buffers.
    std::vector<frame> stack;
    size_t frames = 0;
    int depth = 0;
    size_t values = 0;
    enum { ok, toodeep, toomany, notobject } stop = ok;
    std::string error;

    // The top-level members.
    state tool = state::absent, host = state::absent, programs = state::absent;
    bool ispapiprobes = false, simulated = false;
    std::string hostname, cpumodel, time;
    bool hascpumodel = false, hastime = false;
    nodeprovenance made;
    std::optional<long long> levels[2][3];  // caches: L1, LL
    size_t levelsize[2] = {0, 0};
    bool levelok[2] = {false, false};

    // The programs so far, and the first of their faults.
    rawprogram current;
    std::set<std::string> seen, names;
    std::string programerror;

    explicit reader(nodedoc &d) : doc(d) { stack.reserve(16); }

    frame &top() { return stack[frames - 1]; }

    void push(at what, int which)
    {
        if (frames == stack.size())
            stack.emplace_back();
        frame &f = stack[frames++];
        f.what = what;
        f.key.clear();
        f.which = which;
        f.items = 0;
    }

    // Whether the container open last is one passed over: nothing in it is
    // taken, its values only counted.
    bool skipping() const { return frames > 0 && stack[frames - 1].what == at::skip; }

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

    // SAX events.
    bool null() { return value() && take(scalar{scalar::null}); }
    bool boolean(bool v)
    {
        scalar s{scalar::boolean};
        s.b = v;
        return value() && take(s);
    }
    bool number_integer(json::number_integer_t v)
    {
        scalar s{scalar::negative};
        s.i = v;
        return value() && take(s);
    }
    bool number_unsigned(json::number_unsigned_t v)
    {
        scalar s{scalar::unsignedint};
        s.u = v;
        return value() && take(s);
    }
    bool number_float(json::number_float_t v, const std::string &) { return floating(v); }
    bool floating(double v)
    {
        scalar s{scalar::floating};
        s.d = v;
        return value() && take(s);
    }
    bool text(std::string_view v)
    {
        scalar s{scalar::text};
        s.s = v;
        return value() && take(s);
    }
    bool string(std::string &v) { return text(v); }
    bool binary(json::binary_t &) { return value(); }
    bool name(std::string_view k)
    {
        if (top().what != at::skip)
            top().key.assign(k.data(), k.size());
        return true;
    }
    bool key(std::string &k) { return name(k); }
    bool start_object(size_t) { return open(true) && enter(true); }
    bool start_array(size_t) { return open(false) && enter(false); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }

    // nlohmann's text without its tag and its position, which comes last
    // here, and without the bytes it last read, which are the document's:
    // what is kept is the parser's own words, so always valid UTF-8.
    bool parse_error(size_t byte, const std::string &, const json::exception &e)
    {
        std::string what = e.what();
        size_t cut = what.find("] ");
        what = cut == std::string::npos ? what : what.substr(cut + 2);
        if (what.rfind("parse error", 0) == 0 && (cut = what.find(": ")) != std::string::npos)
            what = what.substr(cut + 2);
        if ((cut = what.find("; last read: ")) != std::string::npos) {
            // The token the parser expected is one of its own names; a
            // "; expected " among the bytes read is the document's.
            static const char *const TOKENS[] = {
                "true literal", "false literal", "null literal", "string literal", "number literal",
                "'['", "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal",
                "<uninitialized>", "<parse error>", "unknown token"};
            size_t expected = what.rfind("; expected ");
            std::string token = expected != std::string::npos && expected > cut ? what.substr(expected + 11) : "";
            bool known = std::any_of(std::begin(TOKENS), std::end(TOKENS), [&](const char *t) { return token == t; });
            what = what.substr(0, cut) + (known ? "; expected " + token : "");
        }
        error = what + " (at byte " + std::to_string(byte) + ")";
        return false;
    }

    static std::optional<double> bound(const scalar &v)
    {
        return v.isnumber() ? std::optional<double>(v.number()) : std::nullopt;
    }

    // A scalar member of the document itself.
    void takeroot(std::string_view k, const scalar &v)
    {
        if (k == "tool") {
            tool = state::other;
            ispapiprobes = v.is("papiprobes");
        } else if (k == "host") {
            host = v.type == scalar::text ? state::object : state::other;
            hostname = v.type == scalar::text ? std::string(v.s) : std::string();
        } else if (k == "programs") {
            restartprograms(state::other);
        } else if (k == "simulated") {
            simulated = v.type == scalar::boolean && v.b;
        } else if (k == "cpu_model") {
            hascpumodel = v.type == scalar::text && v.s.size() <= 256 && printable(v.s);
            cpumodel = hascpumodel ? std::string(v.s) : std::string();
        } else if (k == "time") {
            time = v.type == scalar::text ? std::string(v.s) : std::string();
            hastime = v.type == scalar::text && isisotime(time);
            if (!hastime)
                time.clear();
        } else if (k == "caches") {
            levelok[0] = levelok[1] = false;
        } else if (size_t i = provenanceindex(k); i < NPROVENANCE) {
            made[i] = provenancetext(v, i);
        }
    }

    // A scalar member or item, in what holds it.
    bool take(const scalar &v)
    {
        if (frames == 0)
            return true;
        frame &f = top();
        f.items++;
        std::string_view k = f.key;
        switch (f.what) {
        case at::root:
            takeroot(k, v);
            break;
        case at::programs:
            current = rawprogram();
            endprogram();
            break;
        case at::program:
            takeprogrammember(k, v, nullptr);
            break;
        case at::group:
            current.figures[f.which].push_back(rawfigure());
            current.figures[f.which].back().key = k;
            break;
        case at::figure:
            takefigure(current.figures[f.which].back(), k, v);
            break;
        case at::reference: {
            rawfigure &fig = current.figures[f.which].back();
            if (k == "low")
                fig.reflow = bound(v);
            else if (k == "high")
                fig.refhigh = bound(v);
            break;
        }
        case at::failure: {
            std::optional<std::string> *text = k == "message"  ? &current.message
                                               : k == "reason" ? &current.reason
                                               : k == "hint"   ? &current.hint
                                                               : nullptr;
            if (text)
                *text = v.type == scalar::text ? std::optional<std::string>(v.s) : std::nullopt;
            break;
        }
        case at::units:
            current.unitlist.push_back(rawunit());
            break;
        case at::unit:
            takeunitmember(current.unitlist.back(), k, v);
            break;
        case at::unitfailure:
            // One of run's failure reasons, a word.
            if (k == "reason")
                current.unitlist.back().reason =
                    v.type == scalar::text && v.s.size() <= 64 && printable(v.s) ? std::string(v.s) : std::string();
            break;
        case at::unitderived:
            current.unitlist.back().derived.push_back(rawunitfigure());
            current.unitlist.back().derived.back().key = k;
            break;
        case at::unitfigure: {
            rawunitfigure &uf = current.unitlist.back().derived.back();
            if (k == "median")
                uf.median = bound(v);
            else if (k == "outlier")
                uf.outlier = v.type == scalar::boolean && v.b;
            else if (k == "verdict")
                uf.outside = v.is("outside");
            break;
        }
        case at::caches:
            if (k == "L1" || k == "LL")
                levelok[k == "LL"] = false;
            break;
        case at::cachelevel:
            if (f.items <= 3)
                levels[f.which][f.items - 1] =
                    v.type == scalar::negative ? std::optional<long long>(v.i)
                    : v.type == scalar::unsignedint ? std::optional<long long>((long long)v.u)
                                                    : std::nullopt;
            break;
        default:
            break;
        }
        return true;
    }

    void takefigure(rawfigure &fig, std::string_view k, const scalar &v)
    {
        if (k == "median") {
            fig.median = v.type == scalar::null ? rawfigure::null : v.isnumber() ? rawfigure::number : rawfigure::other;
            fig.value = v.isnumber() ? v.number() : 0;
        } else if (k == "verdict") {
            fig.verdict = v.is("expected") ? rawfigure::expected : v.is("outside") ? rawfigure::outside : rawfigure::none;
        } else if (k == "low") {
            fig.low = bound(v);
        } else if (k == "high") {
            fig.high = bound(v);
        } else if (k == "missed") {
            fig.missedreference = v.is("reference");
        } else if (k == "reference") {
            fig.reflow = fig.refhigh = std::nullopt;
        }
    }

    // A member of a program entry: a scalar (v), or a container opening
    // (v null, object or not); returns what the container is.
    at takeprogrammember(std::string_view k, const scalar &v, const bool *object)
    {
        rawprogram &p = current;
        if (k == "program") {
            p.program = !object && v.type == scalar::text ? state::object : state::other;
            p.name = !object && v.type == scalar::text ? std::string(v.s) : std::string();
        } else if (k == "units") {
            p.unitlist.clear();
            p.units = object ? (*object ? state::other : state::array) : v.type == scalar::null ? state::null : state::other;
            return p.units == state::array ? at::units : at::skip;
        } else if (k == "failure") {
            p.message.reset();
            p.failure = object ? (*object ? state::object : state::other) : v.type == scalar::null ? state::null : state::other;
            return p.failure == state::object ? at::failure : at::skip;
        } else if (k == "figures" || k == "derived") {
            int g = k == "derived";
            p.figures[g].clear();
            p.groups[g] = object && *object ? state::object : state::other;
            return p.groups[g] == state::object ? at::group : at::skip;
        }
        return at::skip;
    }

    void takeunitmember(rawunit &u, std::string_view k, const scalar &v)
    {
        if (k == "cpu") {
            // CPU numbers as the kernel's affinity calls name them.
            u.cpuok = v.type == scalar::unsignedint && v.u < 1u << 20;
            u.cpu = u.cpuok ? (int)v.u : 0;
        } else if (k == "failure") {
            u.failed = v.type != scalar::null;
            u.reason.clear();
        } else if (k == "derived") {
            u.derivedobject = false;
            u.derived.clear();
        }
    }

    // A container opens as a member of the document itself; returns what it is.
    at enterroot(std::string_view k, bool object)
    {
        at what = at::skip;
        if (k == "programs") {
            restartprograms(object ? state::other : state::array);
            what = object ? at::skip : at::programs;
        } else if (k == "tool" || k == "host") {
            (k == "tool" ? tool : host) = state::other;
            if (k == "tool")
                ispapiprobes = false;
            else
                hostname.clear();
        } else if (k == "simulated") {
            simulated = false;
        } else if (k == "cpu_model") {
            hascpumodel = false;
            cpumodel.clear();
        } else if (k == "time") {
            hastime = false;
            time.clear();
        } else if (k == "caches") {
            levelok[0] = levelok[1] = false;
            what = object ? at::caches : at::skip;
        } else if (size_t i = provenanceindex(k); i < NPROVENANCE) {
            made[i].clear();
        }
        return what;
    }

    // A container where a figure's scalar belongs: no median, verdict or
    // bound; returns what it is.
    at enterfigure(rawfigure &fig, std::string_view k, bool object)
    {
        if (k == "median")
            fig.median = rawfigure::other;
        else if (k == "verdict")
            fig.verdict = rawfigure::none;
        else if (k == "low")
            fig.low.reset();
        else if (k == "high")
            fig.high.reset();
        else if (k == "missed")
            fig.missedreference = false;
        else if (k == "reference")
            fig.reflow = fig.refhigh = std::nullopt;
        return k == "reference" && object ? at::reference : at::skip;
    }

    // A container as a member of unit u; returns what it is.
    at enterunitmember(rawunit &u, std::string_view k, bool object)
    {
        at what = at::skip;
        if (k == "cpu") {
            u.cpuok = false;
        } else if (k == "failure") {
            u.failed = true;
            u.reason.clear();
            what = object ? at::unitfailure : at::skip;
        } else if (k == "derived") {
            u.derived.clear();
            u.derivedobject = object;
            what = object ? at::unitderived : at::skip;
        }
        return what;
    }

    // A container opens in what holds it.
    bool enter(bool object)
    {
        at what = at::skip;
        if (frames == 0) {
            push(at::root, 0);
            return true;
        }
        frame &f = top();
        f.items++;
        std::string_view k = f.key;
        switch (f.what) {
        case at::root:
            what = enterroot(k, object);
            break;
        case at::programs:
            current = rawprogram();
            what = object ? at::program : at::skip;
            if (!object)
                endprogram();
            break;
        case at::program:
            what = takeprogrammember(k, scalar{scalar::null}, &object);
            break;
        case at::group:
            current.figures[f.which].push_back(rawfigure());
            current.figures[f.which].back().key = k;
            current.figures[f.which].back().object = object;
            what = object ? at::figure : at::skip;
            break;
        case at::figure:
            what = enterfigure(current.figures[f.which].back(), k, object);
            break;
        case at::reference:
            if (k == "low")
                current.figures[f.which].back().reflow.reset();
            else if (k == "high")
                current.figures[f.which].back().refhigh.reset();
            break;
        case at::failure:
            if (k == "message")
                current.message.reset();
            else if (k == "reason")
                current.reason.reset();
            else if (k == "hint")
                current.hint.reset();
            break;
        case at::units:
            current.unitlist.push_back(rawunit());
            what = object ? at::unit : at::skip;
            break;
        case at::unit:
            what = enterunitmember(current.unitlist.back(), k, object);
            break;
        case at::unitderived:
            current.unitlist.back().derived.push_back(rawunitfigure());
            current.unitlist.back().derived.back().key = k;
            what = object ? at::unitfigure : at::skip;
            break;
        case at::unitfigure: {
            rawunitfigure &uf = current.unitlist.back().derived.back();
            if (k == "median")
                uf.median.reset();
            else if (k == "outlier")
                uf.outlier = false;
            else if (k == "verdict")
                uf.outside = false;
            break;
        }
        case at::caches:
            if (k == "L1" || k == "LL") {
                int which = k == "LL";
                levelok[which] = false;
                for (auto &v : levels[which])
                    v.reset();
                if (!object) {
                    push(at::cachelevel, which);
                    return true;
                }
            }
            break;
        case at::cachelevel:
            if (f.items <= 3)
                levels[f.which][f.items - 1].reset();
            break;
        default:
            break;
        }
        int which = what == at::group ? k == "derived" : what == at::figure || what == at::reference ? f.which : 0;
        push(what, which);
        return true;
    }

    bool leave()
    {
        depth--;
        const frame &done = stack[--frames];
        switch (done.what) {
        case at::program:
            endprogram();
            break;
        case at::group:
            lastbykey(current.figures[done.which]);
            break;
        case at::unitderived:
            lastbykey(current.unitlist.back().derived);
            break;
        case at::cachelevel: {
            bool all = done.items == 3;
            for (auto &v : levels[done.which])
                all = all && v.has_value();
            levelok[done.which] = all;
            levelsize[done.which] = done.items;
            break;
        }
        default:
            break;
        }
        return true;
    }

    void restartprograms(state s)
    {
        programs = s;
        seen.clear();
        names.clear();
        programerror.clear();
        doc.figures.clear();
        doc.failures.clear();
        doc.units.clear();
    }

    // A program entry, whole: checked and taken as merge takes it, or the
    // first fault among the programs, after which none is taken.
    void endprogram()
    {
        if (!programerror.empty())
            return;
        rawprogram p = std::move(current);
        current = rawprogram();
        programerror = takeprogram(p);
    }

    // Whether figure where, key of p's group g, was given before: the same
    // name under figures and derived, or "a.b" + "c" against "a" + "b.c",
    // would count the host twice in one figure. A name of one dot, nearly
    // every one, can only meet its own program's figures, whose keys are
    // sorted and each once.
    bool giventwice(const rawprogram &p, int g, const std::string &key, const std::string &where)
    {
        if (p.name.find('.') != std::string::npos || key.find('.') != std::string::npos)
            return !names.insert(where).second;
        if (g == 0)
            return false;
        const std::vector<rawfigure> &before = p.figures[0];
        auto at = std::lower_bound(before.begin(), before.end(), key,
                                   [](const rawfigure &a, const std::string &k) { return a.key < k; });
        return at != before.end() && at->key == key;
    }

    // The units at fault of program entry p, or why they cannot be taken.
    // Units with one finding are one entry: what a document of 256 failed
    // units gives merge is one line, not 256.
    std::string takeunits(const rawprogram &p)
    {
        const std::string &name = p.name;
        std::map<std::string, size_t> finding;
        size_t first = doc.units.size();
        auto unit = [&](int cpu, const std::string &figure, const char *fault, const std::optional<double> &median,
                        const std::string &reason) {
            auto at = finding.emplace(figure + '\0' + fault + '\0' + reason, doc.units.size());
            if (at.second) {
                doc.units.push_back({name, cpu, figure, fault, median, reason, {cpu}, median, median});
                return;
            }
            nodeunit &u = doc.units[at.first->second];
            u.cpus.push_back(cpu);
            if (median) {
                u.low = u.low ? std::min(*u.low, *median) : *median;
                u.high = u.high ? std::max(*u.high, *median) : *median;
            }
        };
        for (const rawunit &u : p.unitlist) {
            if (!u.cpuok)
                return name + ": a unit has no CPU number";
            if (u.failed)
                unit(u.cpu, "", "failed", std::nullopt, u.reason);
            for (const rawunitfigure &uf : u.derived) {
                if (!printable(uf.key))
                    return name + ": a unit's figure has a malformed name";
                if (uf.outlier)
                    unit(u.cpu, uf.key, "outlier", uf.median, "");
                if (uf.outside)
                    unit(u.cpu, uf.key, "outside", uf.median, "");
            }
        }
        for (size_t i = first; i < doc.units.size(); i++)
            if (doc.units[i].cpus.size() > 1)
                doc.units[i].median.reset();
        return "";
    }

    std::string takeprogram(rawprogram &p)
    {
        if (p.program != state::object || p.name.empty())
            return "a program entry has no program name";
        const std::string &name = p.name;
        if (!goodprogram(name))
            return "a program entry has a malformed program name";
        if (!seen.insert(name).second)
            return "program " + name + " appears twice";
        if (p.units == state::other)
            return name + ": 'units' is not a list";
        if (std::string why = takeunits(p); !why.empty())
            return why;
        if (p.failure == state::object || p.failure == state::other) {
            if (!p.message)
                return name + ": failure has no message";
            // Reason and hint only help a reader: one that is not text,
            // or a reason the runner never gives, is left out, not a fault.
            // The node could not count at all where the reason says so.
            nodefailure f{name, std::move(*p.message), p.reason && unmeasuredreason(*p.reason), "",
                          p.hint.value_or("")};
            for (const char *known : FAILUREREASONS)
                if (p.reason && *p.reason == known)
                    f.reason = known;
            doc.failures.push_back(std::move(f));
            return "";
        }
        static const char *const GROUPS[] = {"figures", "derived"};
        doc.figures.reserve(doc.figures.size() + p.figures[0].size() + p.figures[1].size());
        for (int g = 0; g < 2; g++) {
            if (p.groups[g] == state::absent)
                return name + ": no '" + GROUPS[g] + "'";
            if (p.groups[g] != state::object)
                return name + ": '" + GROUPS[g] + "' is not an object";
            for (rawfigure &r : p.figures[g]) {
                if (!printable(r.key))
                    return name + ": a figure has a malformed name";
                std::string where = name + "." + r.key;
                if (giventwice(p, g, r.key, where))
                    return "malformed: figure " + where + " given twice";
                if (!r.object || r.median == rawfigure::absent)
                    return where + " has no median";
                if (r.median == rawfigure::null)
                    continue;
                if (r.median != rawfigure::number)
                    return where + ": median is not a number";
                nodefigure f;
                f.name = std::move(where);
                f.median = r.value;
                // The model's range, kept only where the node judged by it
                // and its bounds are numbers; it only draws the page's second band.
                if (r.verdict != rawfigure::none) {
                    f.low = r.low;
                    f.high = r.high;
                    f.rangejudged = f.low || f.high;
                    f.outside = r.verdict == rawfigure::outside;
                    if (f.outside && r.missedreference) {
                        f.missedreference = true;
                        f.reflow = r.reflow;
                        f.refhigh = r.refhigh;
                    }
                }
                doc.figures.push_back(std::move(f));
            }
        }
        return "";
    }

    // Once the document has ended: why it is no run document merge can
    // take, or "" when it is one, which doc then holds.
    std::string finish()
    {
        if (!ispapiprobes)
            return "not a papiprobes run document";
        if (host != state::object || hostname.empty())
            return "no host name";
        if (!printable(hostname))
            return "malformed host name (a control character)";
        if (programs != state::array)
            return "no list of programs";
        doc.host = std::move(hostname);
        doc.simulated = simulated;
        // The group and time; what is missing or malformed is left out,
        // for a document of an older runner has none.
        if (hascpumodel)
            doc.cpumodel = std::move(cpumodel);
        if (hastime)
            doc.time = std::move(time);
        doc.made = std::move(made);
        if (doc.simulated) {
            auto level = [&](int i) {
                return levelok[i] ? std::optional<cache>(cache{*levels[i][0], *levels[i][1], *levels[i][2]})
                                  : std::nullopt;
            };
            std::optional<cache> l1 = level(0), ll = level(1);
            doc.kind = l1 && ll ? kindof(geometry{*l1, *ll}) : "simulated";
        }
        return programerror;
    }
};

}  // namespace

void faildoc(nodedoc &doc, const std::string &why)
{
    nodedoc bad;
    bad.file = std::move(doc.file);
    bad.host = std::move(doc.host);
    bad.error = why;
    doc = std::move(bad);
}

static nodedoc unread(const std::string &file, const std::string &why)
{
    nodedoc doc;
    doc.file = file;
    doc.error = why;
    return doc;
}

static const std::string TOOLARGE = "larger than " + std::to_string(MAXDOCUMENT >> 20) + " MiB, which no run document is";

// Why the reader stopped before a document's end, or "" where it did not.
static std::string refusal(const reader &r)
{
    if (r.stop == reader::toodeep)
        return "nested more than " + std::to_string(MAXDEPTH) + " levels deep, which no run document is";
    if (r.stop == reader::toomany)
        return "more than " + std::to_string(MAXVALUES) + " values, which no run document has";
    if (r.stop == reader::notobject)
        return "not a papiprobes run document";
    return "";
}

// Parses the open regular file fd from its start, compact or as it is,
// into doc; why it is no run document, or "" when it is one.
static std::string parsefd(int fd, bool compact, nodedoc &doc, bool &syntax)
{
    // Each thread has its one buffer, so the threads reading at once hold
    // no more than their buffers and what they take, whatever the
    // documents' size.
    static thread_local stream s;
    s = stream();
    s.fd = fd;
    s.compact = compact;
    reader r(doc);
    bool parsed = json::sax_parse(streamiterator{&s}, streamiterator{}, &r);
    syntax = false;
    if (parsed && s.stop == stream::ok)
        return r.finish();
    if (r.stop != reader::ok)
        return refusal(r);
    if (s.stop == stream::readerror)
        return std::string("cannot read: ") + strerror(s.error);
    if (s.stop == stream::toolarge)
        return TOOLARGE;
    if (s.stop == stream::longstring)
        return "a string longer than " + std::to_string(MAXSTRING >> 20) + " MiB, which no run document has";
    if (s.total == 0)
        return "empty";
    syntax = true;
    return "not JSON: " + r.error;
}

namespace {

// A document read whole, with the padding simdjson reads past its end.
struct wholefile {
    std::unique_ptr<char[]> buf;
    size_t capacity = 0;  // of buf, less the padding
    size_t len = 0;
};

// simdjson's tree of a whole document, walked in document order and given
// to the reader as nlohmann's parser gives it, so that both take and refuse
// alike. simdjson has checked the whole document first, so the walk meets
// no syntax error; what its tree cannot tell as nlohmann's parser does is
// a doubt, and the stream then reads the document: an integer -0 (the
// tree's 0, but a negative integer to nlohmann) and a string that may be
// over MAXSTRING as the stream counts it, in its bytes as written.
struct treewalk {
    reader &r;
    size_t longest;  // the longest string, unescaped, that cannot be over MAXSTRING written
    // A container the reader passes over is not walked: simdjson has held
    // the depth to MAXDEPTH (pass), and in a document of at most MAXVALUES
    // bytes no count of values can reach it (few); in a larger one its
    // values are counted, and walked where they would reach it.
    bool pass, few;
    bool doubt = false, zero = false;

    bool fits(std::string_view v)
    {
        doubt = doubt || v.size() > longest;
        return !doubt;
    }

    // The values inside e, its strings' lengths seen to.
    size_t count(simdjson::dom::element e)
    {
        using simdjson::dom::element_type;
        size_t n = 0;
        if (e.type() == element_type::ARRAY) {
            simdjson::dom::array items = e.get_array().value_unsafe();
            for (simdjson::dom::element item : items)
                n += 1 + count(item);
        } else if (e.type() == element_type::OBJECT) {
            simdjson::dom::object members = e.get_object().value_unsafe();
            for (simdjson::dom::key_value_pair member : members) {
                fits(member.key);
                n += 1 + count(member.value);
            }
        } else if (e.type() == element_type::STRING) {
            fits(e.get_string().value_unsafe());
        }
        return n;
    }

    // Whether e, the container just opened, is passed over.
    bool passed(simdjson::dom::element e)
    {
        if (!pass || !r.skipping())
            return false;
        if (few)
            return true;
        size_t n = count(e);
        if (r.values + n > MAXVALUES)
            return false;
        r.values += n;
        return true;
    }

    bool walk(simdjson::dom::element e)
    {
        using simdjson::dom::element_type;
        switch (e.type()) {
        case element_type::ARRAY: {
            simdjson::dom::array items = e.get_array().value_unsafe();
            if (!r.start_array(0))
                return false;
            if (passed(e))
                return !doubt && r.end_array();
            for (simdjson::dom::element item : items)
                if (!walk(item))
                    return false;
            return r.end_array();
        }
        case element_type::OBJECT: {
            simdjson::dom::object members = e.get_object().value_unsafe();
            if (!r.start_object(0))
                return false;
            if (passed(e))
                return !doubt && r.end_object();
            for (simdjson::dom::key_value_pair member : members)
                if (!fits(member.key) || !r.name(member.key) || !walk(member.value))
                    return false;
            return r.end_object();
        }
        case element_type::INT64: {
            int64_t v = e.get_int64().value_unsafe();
            zero = zero || v == 0;
            return v < 0 ? r.number_integer(v) : r.number_unsigned((uint64_t)v);
        }
        case element_type::UINT64:
            return r.number_unsigned(e.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return r.floating(e.get_double().value_unsafe());
        case element_type::STRING: {
            std::string_view v = e.get_string().value_unsafe();
            return fits(v) && r.text(v);
        }
        case element_type::BOOL:
            return r.boolean(e.get_bool().value_unsafe());
        case element_type::NULL_VALUE:
            return r.null();
        }
        return false;
    }
};

}  // namespace

// Whether text may hold the number -0: "-0" where a value begins, not
// followed by more of a number. A string may hold the same bytes, which
// costs only a second read.
static bool negativezero(const char *text, size_t len)
{
    for (const char *p = text; (p = (const char *)memchr(p, '-', text + len - p)); p++) {
        if (p + 1 == text + len || p[1] != '0')
            continue;
        if (p + 2 < text + len && ((p[2] >= '0' && p[2] <= '9') || p[2] == '.' || p[2] == 'e' || p[2] == 'E'))
            continue;
        const char *q = p;
        while (q > text && (q[-1] == ' ' || q[-1] == '\n' || q[-1] == '\r' || q[-1] == '\t'))
            q--;
        if (q > text && (q[-1] == ':' || q[-1] == '[' || q[-1] == ','))
            return true;
    }
    return false;
}

// A buffer and a parser, as large as the largest document they read (at
// most MAXWHOLE), for the documents that follow.
struct wholereader {
    wholefile f;
    simdjson::dom::parser parser{MAXWHOLE};
    // Deeper than the reader takes is refused by simdjson too.
    wholereader()
    {
        simdjson::error_code failed = parser.allocate(65536, MAXDEPTH);
        (void)failed;  // then its depth is simdjson's own, and nothing is passed over
    }
};

// Each thread borrows one while it lives and gives it back as it ends, for
// the next thread: merge's threads last a batch of documents, and a
// parser's memory made and unmade with each would be the kernel's work.
// There are never more than threads at once.
static std::mutex sparelock;
static std::vector<std::unique_ptr<wholereader>> spare;

struct borrowing {
    std::unique_ptr<wholereader> r;
    ~borrowing()
    {
        if (!r)
            return;
        std::lock_guard<std::mutex> hold(sparelock);
        spare.push_back(std::move(r));
    }
};

static wholereader &borrowed()
{
    static thread_local borrowing mine;
    if (!mine.r) {
        std::lock_guard<std::mutex> hold(sparelock);
        if (!spare.empty()) {
            mine.r = std::move(spare.back());
            spare.pop_back();
        }
    }
    if (!mine.r)
        mine.r = std::make_unique<wholereader>();
    return *mine.r;
}

// Reads the regular file fd, of size bytes when it was opened, whole into
// f; false where it is larger than MAXWHOLE by then or a read fails, which
// the stream then meets and names.
static bool readwhole(int fd, size_t size, wholefile &f)
{
    f.len = 0;
    size_t want = std::min(size, MAXWHOLE) + 1;
    for (;;) {
        if (f.capacity < want) {
            f.buf.reset(new char[want + simdjson::SIMDJSON_PADDING]);
            f.capacity = want;
            f.len = 0;
            if (lseek(fd, 0, SEEK_SET) != 0)
                return false;
        }
        ssize_t n = read(fd, f.buf.get() + f.len, f.capacity - f.len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        f.len += (size_t)n;
        if (f.len > MAXWHOLE)
            return false;
        // Grown since it was opened: read again into a larger buffer.
        if (f.len == f.capacity)
            want = std::min(f.capacity * 2, MAXWHOLE + 1);
    }
    memset(f.buf.get() + f.len, 0, simdjson::SIMDJSON_PADDING);
    return f.len > 0;
}

// Parses the open regular file fd, of size bytes, read whole, into doc,
// setting why; false where the stream must read it instead (too large,
// not valid JSON to simdjson, or a doubt), doc then as it was.
static bool parsewhole(int fd, size_t size, nodedoc &doc, std::string &why)
{
    if (size > MAXWHOLE)
        return false;
    wholereader &mine = borrowed();
    wholefile &f = mine.f;
    simdjson::dom::parser &parser = mine.parser;
    if (!readwhole(fd, size, f))
        return false;
    simdjson::dom::element root;
    if (parser.parse(f.buf.get(), f.len, false).get(root) != simdjson::SUCCESS)
        return false;
    nodedoc taken;
    taken.file = doc.file;
    reader r(taken);
    // A string's bytes as written are at most six per byte unescaped (\u0000).
    treewalk w{r, f.len <= MAXSTRING ? f.len : MAXSTRING / 6, parser.max_depth() <= (size_t)MAXDEPTH,
               f.len <= MAXVALUES};
    bool read = w.walk(root);
    if (w.doubt || (w.zero && negativezero(f.buf.get(), f.len)))
        return false;
    why = read ? r.finish() : refusal(r);
    doc = std::move(taken);
    return true;
}

// Reads the open regular file fd, of size bytes, as a run document, then
// closes it. Most documents are read whole and parsed by simdjson, several
// times faster than the stream; one larger than MAXWHOLE, or one simdjson
// refuses, is read as a stream by nlohmann's parser, whose words name a
// syntax error, and which holds a buffer whatever the document's size.
static nodedoc readfd(int fd, size_t size, const std::string &file, bool whole)
{
    nodedoc doc;
    doc.file = file;
    std::string why;
    if (!whole || !parsewhole(fd, size, doc, why)) {
        bool syntax = false;
        why = lseek(fd, 0, SEEK_SET) == 0 ? parsefd(fd, true, doc, syntax)
                                          : std::string("cannot read: ") + strerror(errno);
        // A syntax error names its byte: the one of the file as it is.
        if (syntax && lseek(fd, 0, SEEK_SET) == 0) {
            doc = nodedoc();
            doc.file = file;
            why = parsefd(fd, false, doc, syntax);
        }
    }
    close(fd);
    if (!why.empty())
        faildoc(doc, why);
    return doc;
}

// fd opened without blocking (a FIFO would hang the open), then kept only
// if it is a regular file: a FIFO, socket or device is no document, and
// reading one could block or never end.
static nodedoc readopened(int fd, const std::string &file, bool whole = true)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return unread(file, "not a regular file");
    }
    if ((size_t)st.st_size > MAXDOCUMENT) {
        close(fd);
        return unread(file, TOOLARGE);
    }
    if (st.st_size == 0) {
        close(fd);
        return unread(file, "empty");
    }
    return readfd(fd, (size_t)st.st_size, file, whole);
}

static nodedoc readpath(const std::string &path, const std::string &file, bool whole)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return unread(file, std::string("cannot read: ") + strerror(errno));
    return readopened(fd, file, whole);
}

nodedoc readnodedoc(const std::string &path, const std::string &file) { return readpath(path, file, true); }

nodedoc readnodedocstreamed(const std::string &path, const std::string &file) { return readpath(path, file, false); }

nodedoc readfolderentry(int dirfd, const std::string &name, const std::string &file)
{
    // Not following a link out of the folder.
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return unread(file, errno == ELOOP ? "a symbolic link, which merge does not follow in a folder"
                                           : std::string("cannot read: ") + strerror(errno));
    return readopened(fd, file);
}
