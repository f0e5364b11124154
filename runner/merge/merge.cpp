/*
 * Runs the merge command from argument parsing to exit status. The options table feeds both
 * getopt's tables and the help text. The command opens its output, gathers the sources, reads them
 * in parallel into one vector, fails repeated hosts, and compares what is left. The resulting
 * comparison collects the time span, the optional baseline and the provenance, so the documents
 * can be freed before the text is built and written. Once the output is open, a return before the
 * write has to drop it first.
 */
#include "merge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include "cli.h"
#include "lanes.h"
#include "mergecompare.h"
#include "mergefiles.h"
#include "mergeformat.h"
#include "mergeinput.h"
#include "readdocs.h"
#include "options.h"

// The span of the documents' times.
static void timespan(const std::vector<nodedoc> &docs, comparison &c)
{
    // Times are compared as text, so the order is one of time only while the documents write them
    // in one sortable form. A document without a time leaves the span alone; if none has one, both
    // ends stay empty.
    for (const nodedoc &d : docs) {
        if (d.time.empty())
            continue;
        if (c.firsttime.empty() || d.time < c.firsttime)
            c.firsttime = d.time;
        if (c.lasttime.empty() || d.time > c.lasttime)
            c.lasttime = d.time;
    }
}

// The letters here must match the case labels in mergecommand: one listed here without a case
// there ends in the default branch as an unknown option. The table is static because callers get a
// reference to it.
const std::vector<optiondoc> &mergeoptiondocs()
{
    static const std::vector<optiondoc> docs = {
        {"format", 'f', true, "FORMAT", "table (the default), csv, json or html"},
        {"output", 'o', true, "FILE", "write to FILE, replaced as a whole, instead of standard output"},
        {"files-from", 'F', false, "LIST", "also the documents named in LIST, one path a line (- for standard input)"},
        {"group-by", 'g', false, "cpu_model|none", "compare hosts of one CPU model (the default) or of every one"},
        {"baseline", 'B', false, "PATH", "earlier documents of the same hosts (a document or a folder; repeatable)"},
        {"baseline-from", 'L', false, "FILE", "earlier documents named in FILE, one path a line"},
        {"help", 'h', true, nullptr, "show this help and exit"},
    };
    return docs;
}

// Returns EXIT_USAGE for bad arguments, an output that cannot be opened, or input that leaves
// nothing to compare, and EXIT_FAILED when the result cannot be written. Otherwise mergestatus
// picks the status from the comparison.
int mergecommand(int argc, char **argv)
{
    static const std::vector<option> longopts = longoptions(mergeoptiondocs());
    static const std::string shortopts = shortoptions(mergeoptiondocs());
    format output = format::table;
    std::string file;
    std::vector<std::string> baselines, baselinelists;
    std::vector<std::string> lists;
    bool bymodel = true;
    // Keeps getopt from printing its own messages; the cases below word them through usageerror.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
        switch (opt) {
        case 'f': {
            std::optional<format> f = parseformat(optarg);
            if (!f) {
                usageerror(std::string("merge: unknown format '") + optarg + "' (table, csv, json or html)");
                return EXIT_USAGE;
            }
            // Metrics are a node's own; a comparison of nodes is none.
            if (*f == format::prom) {
                usageerror("merge: -f prom is for papiprobes run; merge writes table, csv, json or html");
                return EXIT_USAGE;
            }
            output = *f;
            break;
        }
        case 'o':
            // An empty name would quietly mean standard output.
            if (!*optarg) {
                usageerror("merge: -o needs a file name");
                return EXIT_USAGE;
            }
            // A repeated -o or -f replaces the earlier value, while -F, -B and -L add to their
            // lists.
            file = optarg;
            break;
        case 'F':
            lists.push_back(optarg);
            break;
        case 'g':
            if (strcmp(optarg, "cpu_model") != 0 && strcmp(optarg, "none") != 0) {
                usageerror(std::string("merge: --group-by takes cpu_model or none, not '") + optarg + "'");
                return EXIT_USAGE;
            }
            bymodel = strcmp(optarg, "cpu_model") == 0;
            break;
        case 'h':
            help(stdout, mergesynopsis(), mergeoptiondocs(), "merge");
            return EXIT_OK;
        case 'B':
        case 'L':
            if (!*optarg) {
                usageerror(std::string("merge: ") + (opt == 'B' ? "--baseline" : "--baseline-from") +
                           " needs a path");
                return EXIT_USAGE;
            }
            (opt == 'B' ? baselines : baselinelists).push_back(optarg);
            break;
        case ':':
            usageerror(std::string("merge: option ") + argv[optind - 1] + " needs a value");
            return EXIT_USAGE;
        default:
            // getopt leaves optopt at 0 for an unknown long option, so that one is named by the
            // argument just passed over; an unknown short option is named by its letter, which may
            // sit inside a group such as -xf.
            usageerror("merge: unknown option " +
                       (optopt ? std::string("-") + (char)optopt : std::string(argv[optind - 1])));
            return EXIT_USAGE;
        }
    }
    // Lists count as input here though they may turn out empty; the check on sources.docs below
    // catches that.
    if (optind >= argc && lists.empty()) {
        usageerror("merge: no run documents given");
        return EXIT_USAGE;
    }

    // Opened before anything is read, so an output that cannot be opened is reported at once and
    // not after a long read.
    outputfile out;
    std::string openerror;
    if (!openoutput(file, out, openerror)) {
        fprintf(stderr, "papiprobes: %s\n", openerror.c_str());
        return EXIT_USAGE;
    }

    docsources sources;
    // Command-line paths go in before the lists. The order matters later: of two documents for one
    // host, the earlier one is kept.
    for (int i = optind; i < argc; i++)
        addpath(sources, argv[i]);
    for (const std::string &list : lists) {
        std::string error;
        if (!addlist(sources, list, error)) {
            fprintf(stderr, "papiprobes: merge: %s\n", error.c_str());
            dropoutput(out);
            return EXIT_USAGE;
        }
    }
    if (sources.docs.empty()) {
        fprintf(stderr, "papiprobes: merge: no run documents: the folders and lists given name none\n");
        dropoutput(out);
        return EXIT_USAGE;
    }

    // A document that cannot be read or is not one is a failed host, so
    // one look shows all the nodes to see to, and the others are still
    // compared.
    // Reading and parsing is nearly all of merge's work, the same for each
    // document: it is spread over the CPUs, the order kept.
    std::vector<nodedoc> docs(sources.docs.size());
    // The vector has its full size beforehand and each call writes only its own element, so the
    // calls need no lock and docs keeps the order of sources.docs.
    eachindex(docs.size(), [&](size_t i) { docs[i] = readsource(sources, sources.docs[i]); });
    std::map<std::string, std::string> fileofhost;
    bool any = false;
    for (nodedoc &doc : docs) {
        if (doc.error.empty()) {
            // Runs serially after the parallel read, so which document wins does not depend on
            // timing. If a.json and b.json both hold host n1, a.json is kept and b.json fails with
            // "host n1 is already in a.json". A document that already failed claims no host.
            auto seen = fileofhost.emplace(doc.host, doc.file);
            if (!seen.second)
                faildoc(doc, "host " + doc.host + " is already in " + seen.first->second);
        }
        any = any || doc.error.empty();
    }
    // Some failed documents are part of the result, but with no good one there is nothing to
    // compare, so each document's error is printed instead.
    if (!any) {
        for (const nodedoc &doc : docs)
            fprintf(stderr, "papiprobes: merge: %s: %s\n", doc.file.c_str(), doc.error.c_str());
        dropoutput(out);
        return EXIT_USAGE;
    }

    comparison c = comparenodes(docs, bymodel);
    timespan(docs, c);
    // The earlier documents live only in this block and are freed at its end; just the comparison
    // made from them is kept.
    if (!baselines.empty() || !baselinelists.empty()) {
        std::vector<nodedoc> earlier;
        std::string error;
        if (!readdocuments(baselines, baselinelists, "merge", "baseline", earlier, error)) {
            dropoutput(out);
            fprintf(stderr, "papiprobes: merge: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        c.baseline = comparebaseline(docs, earlier, bymodel);
    }
    compareprovenance(c);
    // What the output needs is in c now; the documents, most of merge's
    // memory with a hundred thousand of them, go before it is written,
    // freed on every CPU as they were made.
    eachindex(docs.size(), [&](size_t i) { docs[i] = nodedoc(); });
    // Swapping with an empty vector releases the array itself, which clear() would keep allocated.
    std::vector<nodedoc>().swap(docs);
    // The whole text is built before any of it is written; the table is what remains when no other
    // format matched.
    std::string text = output == format::csv    ? mergecsv(c)
                       : output == format::json ? mergejson(c)
                       : output == format::html ? mergehtml(c)
                                                : mergetable(c);
    std::string error;
    if (!writeoutput(out, text, error)) {
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    return mergestatus(c);
}
