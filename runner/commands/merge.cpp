#include "commands/merge.h"

#include "commands/cli.h"
#include "core/status.h"
#include "commands/output.h"
#include "compare/baseline.h"
#include "compare/hosts.h"
#include "documents/read.h"
#include "formats/mergeformat.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Widens the span of the documents' times by d's.
static void timespan(const nodedoc &d, comparison &c)
{
    if (d.time.empty())
        return;
    if (c.firsttime.empty() || d.time < c.firsttime)
        c.firsttime = d.time;
    if (c.lasttime.empty() || d.time > c.lasttime)
        c.lasttime = d.time;
}

const std::vector<optiondoc> &mergeoptiondocs()
{
    static const std::vector<optiondoc> docs = {
        formatoption("table (the default), csv, json or html"),
        outputoption("write to FILE, replaced as a whole, instead of standard output"),
        filesfromoption(),
        groupbyoption("compare hosts of one CPU model (the default) or of every one"),
        {"baseline", 'B', false, "PATH", "earlier documents of the same hosts (a document or a folder; repeatable)"},
        {"baseline-from", 'L', false, "FILE", "earlier documents named in FILE, one path a line"},
        helpoption(),
    };
    return docs;
}

struct mergeoptions {
    sharedoptions shared;
    std::vector<std::string> paths;
    std::vector<std::string> baselines, baselinelists;  // --baseline, --baseline-from
};

static bool takemergeoption(int val, const std::string &arg, mergeoptions &o, std::string &error)
{
    if (arg.empty()) {
        error = std::string(val == 'B' ? "--baseline" : "--baseline-from") + " needs a path";
        return false;
    }
    (val == 'B' ? o.baselines : o.baselinelists).push_back(arg);
    return true;
}

// The comparison as the documents are added to it.
struct merging {
    docsources sources;
    comparer k;
    // Only with a baseline are the documents kept, to be compared with
    // their past.
    bool keep = false;
    std::vector<nodedoc> docs;
    std::unordered_map<std::string_view, size_t> sourceofhost;  // views of k.c.hosts
};

// Adds a batch of documents, the first at index first of the sources, to
// the comparison in input order. A document that cannot be read or is not
// one is a failed host, so one look shows all the nodes to see to, and the
// others are still compared.
static void addbatch(merging &g, std::vector<nodedoc> &batch, size_t first)
{
    for (size_t i = 0; i < batch.size(); i++) {
        nodedoc &doc = batch[i];
        if (doc.error.empty()) {
            auto seen = g.sourceofhost.find(doc.host);
            if (seen != g.sourceofhost.end())
                faildoc(doc, "host " + doc.host + " is already in " +
                                 sourcefile(g.sources, g.sources.docs[seen->second]));
        }
        compareadd(g.k, doc);
        if (doc.error.empty()) {
            g.sourceofhost.emplace(g.k.c.hosts.back(), first + i);
            timespan(doc, g.k.c);
        }
        if (g.keep)
            g.docs.push_back(std::move(doc));
    }
}

// The documents of o compared, and against their baseline; EXIT_OK, or
// the status that ends merge, its words said.
static int comparedocuments(const mergeoptions &o, comparison &c)
{
    merging g;
    result<docsources> found = finddocuments(o.paths, o.shared.lists);
    if (!found)
        return fail(within("merge: ", found.failure()));
    g.sources = std::move(*found);
    if (g.sources.docs.empty())
        return fail(EXIT_USAGE, "merge: no run documents: the folders and lists given name none");
    g.keep = !o.baselines.empty() || !o.baselinelists.empty();
    g.k.bymodel = o.shared.bymodel;
    readeach(g.sources, [&g](std::vector<nodedoc> &batch, size_t first) { addbatch(g, batch, first); });
    std::unordered_map<std::string_view, size_t>().swap(g.sourceofhost);
    c = comparefinish(g.k);
    if (c.hosts.empty()) {
        for (const hostfailure &f : c.failures)
            say("merge: " + f.file + ": " + f.message);
        return EXIT_USAGE;
    }
    if (g.keep) {
        documentsread earlier;
        std::optional<error> unread = readdocuments(o.baselines, o.baselinelists, "baseline", earlier);
        for (const std::string &n : earlier.notes)
            say("merge: " + n);
        if (unread)
            return fail(within("merge: ", *unread));
        c.baseline = comparebaseline(g.docs, earlier.docs, o.shared.bymodel);
    }
    compareprovenance(c);
    return EXIT_OK;
}

// c in format f to out: CSV and JSON, linear in the hosts, as they are made.
static int writecomparison(const comparison &c, format f, outputfile &out)
{
    std::string text;
    std::optional<error> e;  // the first part that could not be written
    auto emit = [&](std::string &part) {
        if (!e)
            e = writeoutputpart(out, part);
        part.clear();
    };
    if (f == format::csv)
        mergecsv(c, emit);
    else if (f == format::json)
        mergejson(c, emit);
    else
        text = f == format::html ? mergehtml(c) : mergetable(c);
    if (e) {
        dropoutput(out);
        return fail(*e);
    }
    if ((e = writeoutput(out, text)))
        return fail(*e);
    return mergestatus(c);
}

int mergecommand(int argc, char **argv)
{
    const commanddef &cmd = *findcommand("merge");
    mergeoptions o;
    std::string why;
    parsed p = parseoptions(
        argc, argv, cmd, o.shared,
        [&o](int val, const std::string &arg, std::string &e) { return takemergeoption(val, arg, o, e); }, o.paths,
        why);
    if (p == parsed::help) {
        help(stdout, cmd);
        return EXIT_OK;
    }
    if (p == parsed::bad)
        return usageerror(cmd, why);
    if (o.paths.empty() && o.shared.lists.empty())
        return usageerror(cmd, "no run documents given");
    outputfile out;
    if (std::optional<error> e = openoutput(o.shared.file, out))
        return fail(*e);
    comparison c;
    int status = comparedocuments(o, c);
    if (status != EXIT_OK) {
        dropoutput(out);
        return status;
    }
    return writecomparison(c, o.shared.output, out);
}
