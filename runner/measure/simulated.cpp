#include "measure/simulated.h"
#include "machine/caches.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

static const char SIMLIB[] = "libpapisim.so";
static const char PROFILE[] = "callgrind.out";
static const char LOG[] = "valgrind.log";

result<windowcounts> readprofile(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        return error{"no callgrind profile at " + path};
    std::vector<std::string> events;
    std::vector<long long> summary;
    bool havesummary = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string head, word;
        fields >> head;
        if (head == "events:") {
            events.clear();
            while (fields >> word)
                events.push_back(word);
        } else if (head == "summary:") {
            summary.clear();
            havesummary = true;
            // Each a whole number that fits: a count too large for a long
            // long is no count, and must not read as a missing one.
            while (fields >> word) {
                long long v;
                const char *end = word.data() + word.size();
                std::from_chars_result r = std::from_chars(word.data(), end, v);
                if (r.ec != std::errc() || r.ptr != end)
                    return error{"malformed summary in callgrind profile " + path};
                summary.push_back(v);
            }
        }
    }
    if (events.empty() || !havesummary || summary.size() > events.size())
        return error{"no event summary in callgrind profile " + path};
    // Callgrind leaves out trailing zeros.
    summary.resize(events.size(), 0);
    windowcounts w;
    struct column {
        const char *name;
        long long *value;
    } columns[] = {{"Ir", &w.ir},     {"D1mr", &w.d1mr}, {"D1mw", &w.d1mw},
                   {"ILmr", &w.ilmr}, {"DLmr", &w.dlmr}, {"DLmw", &w.dlmw}};
    for (const column &c : columns) {
        size_t i = 0;
        while (i < events.size() && events[i] != c.name)
            i++;
        if (i == events.size())
            return error{std::string("callgrind profile ") + path + " has no " + c.name +
                         " count (was the cache simulation on?)"};
        if (summary[i] < 0)
            return error{std::string("callgrind profile ") + path + " gives a negative " + c.name +
                         " count, which no count can be"};
        *c.value = summary[i];
    }
    // The figures add these up; counts whose sums do not fit are no
    // simulator's.
    long long sum;
    if (__builtin_add_overflow(w.d1mr, w.d1mw, &sum) || __builtin_add_overflow(w.dlmr, w.dlmw, &sum) ||
        __builtin_add_overflow(sum, w.ilmr, &sum))
        return error{"callgrind profile " + path + " gives counts too large to add up"};
    return w;
}

std::vector<simfigure> simulatedfigures(const std::vector<std::string> &keys, const windowcounts &w)
{
    std::vector<simfigure> out;
    for (const std::string &k : keys) {
        // Added as doubles, which cannot overflow; readprofile refuses
        // counts whose sums do not fit, so below 2^53 these are exact.
        if (k == "l1_dcm")
            out.push_back({k, (double)w.d1mr + (double)w.d1mw});
        else if (k == "l3_dcm")
            out.push_back({k, (double)w.dlmr + (double)w.dlmw});
        else if (k == "l3_tcm")
            out.push_back({k, (double)w.ilmr + (double)w.dlmr + (double)w.dlmw});
        else if (k == "cycles" || k == "seconds" || k == "mflops")
            out.push_back({k, std::nullopt});
    }
    out.push_back({"instructions", (double)w.ir});
    return out;
}

std::optional<std::string> findinlib(const std::string &exedir, const std::string &file)
{
    // Installed: PREFIX/bin/papiprobes and PREFIX/lib/papiprobes. The build
    // tree keeps lib/papiprobes at its top.
    for (const char *rel : {"/../lib/papiprobes/", "/lib/papiprobes/"}) {
        std::string path = exedir + rel + file;
        struct stat st;
        char real[PATH_MAX];
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && realpath(path.c_str(), real) != NULL)
            return std::string(real);
    }
    return std::nullopt;
}

std::optional<std::string> findsimlib(const std::string &exedir)
{
    return findinlib(exedir, SIMLIB);
}

result<geometry> simgeometry(const std::vector<cacheoption> &given, const std::string &sysfs)
{
    std::optional<cache> l1, ll;
    for (const cacheoption &o : given)
        (o.l1 ? l1 : ll) = o.c;
    geometry g;
    if (!l1 || !ll) {
        result<geometry> machine = readsysfs(sysfs);
        if (!machine)
            return error{"cannot read this machine's caches (" + machine.failure().message +
                             "); give them with --cache L1=SIZE,WAYS,LINE --cache LL=SIZE,WAYS,LINE",
                         EXIT_USAGE};
        g.l1 = nearestaccepted(machine->l1);
        g.ll = nearestaccepted(machine->ll);
    }
    if (l1)
        g.l1 = *l1;
    if (ll)
        g.ll = *ll;
    return g;
}

// valgrind expands %p and %q{VAR} in file names; "%%" stands for "%".
static std::string filename(const std::string &path)
{
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

result<simrun> startsim(const std::string &valgrind, const std::string &lib, const std::string &program,
                        const geometry &g)
{
    // LD_PRELOAD splits its list at spaces and colons and knows no quoting.
    if (lib.find_first_of(" :") != std::string::npos)
        return error{"the simulation library's path has a space or colon, which LD_PRELOAD cannot carry: " + lib};
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != NULL && *tmp == '/' ? tmp : "/tmp") + "/papiprobes-sim.XXXXXX";
    if (mkdtemp(&pattern[0]) == NULL)
        return error{"cannot make a folder for the simulation: " + pattern + ": " + strerror(errno)};
    simrun s;
    s.dir = pattern;
    // Only these options count: none from ~/.valgrindrc or VALGRIND_OPTS
    // may change what is simulated. The level-1 instruction cache takes the
    // level-1 data geometry, so the figures follow from the two shown. No
    // gdbserver: its FIFOs in TMPDIR outlive a valgrind that is killed.
    s.argv = {valgrind,
              "--command-line-only=yes",
              "--vgdb=no",
              "--tool=callgrind",
              "--cache-sim=yes",
              "--collect-atstart=no",
              "--I1=" + cachetext(g.l1),
              "--D1=" + cachetext(g.l1),
              "--LL=" + cachetext(g.ll),
              "--callgrind-out-file=" + filename(s.dir + "/" + PROFILE),
              "--log-file=" + filename(s.dir + "/" + LOG),
              program};
    s.env = {"LD_PRELOAD=" + lib};
    return s;
}

result<windowcounts> readwindow(const simrun &s)
{
    result<windowcounts> w = readprofile(s.dir + "/" + PROFILE);
    if (w && w->ir == 0)
        return error{"the simulator saw no counting window (papiprobes' PAPI library was not used)"};
    return w;
}

std::optional<error> takewindow(const simrun &s, figureset &figures)
{
    result<windowcounts> w = readwindow(s);
    if (!w)
        return w.failure();
    std::vector<std::string> keys;
    for (const auto &f : figures)
        keys.push_back(f.first);
    for (const simfigure &f : simulatedfigures(keys, *w))
        figures[f.key] = f.value;
    return std::nullopt;
}

std::string simlog(const simrun &s)
{
    // Left out: the banner (up to its first empty "==PID== " line), the
    // notes on the host's caches, which the given geometry replaces, and the
    // closing statistics, which the profile has.
    std::ifstream in(s.dir + "/" + LOG);
    std::string line, text;
    bool first = true, banner = false;
    while (std::getline(in, line)) {
        size_t end = line.find("== ");
        std::string body = line.rfind("==", 0) == 0 && end != std::string::npos ? line.substr(end + 3) : line;
        if (first)
            banner = body.rfind("Callgrind, ", 0) == 0;
        first = false;
        if (banner) {
            banner = !body.empty();
            continue;
        }
        if (body.rfind("Events    :", 0) == 0)
            break;
        if (body.empty() || body.rfind("For interactive control", 0) == 0 ||
            (line.rfind("--", 0) == 0 && line.find("-- warning: ") != std::string::npos))
            continue;
        text += line + "\n";
    }
    return text;
}

void endsim(const simrun &s)
{
    if (s.dir.empty())
        return;
    // Only what valgrind writes here; the folder is ours alone (mkdtemp, 0700).
    if (DIR *d = opendir(s.dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                unlink((s.dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(s.dir.c_str());
}
