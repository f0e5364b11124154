#include "commands/merge.h"

#include <cstring>
#include <getopt.h>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <string>
#include <vector>

#include "commands/cli.h"
#include "machine/parallel.h"
#include "compare/hosts.h"
#include "documents/find.h"
#include "formats/mergeformat.h"
#include "documents/parse.h"
#include "documents/read.h"
#include "commands/runoptions.h"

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

int mergecommand(int argc, char **argv)
{
    static const std::vector<option> longopts = longoptions(mergeoptiondocs());
    static const std::string shortopts = shortoptions(mergeoptiondocs());
    format output = format::table;
    std::string file;
    std::vector<std::string> baselines, baselinelists;
    std::vector<std::string> lists;
    bool bymodel = true;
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
            usageerror("merge: unknown option " +
                       (optopt ? std::string("-") + (char)optopt : std::string(argv[optind - 1])));
            return EXIT_USAGE;
        }
    }
    if (optind >= argc && lists.empty()) {
        usageerror("merge: no run documents given");
        return EXIT_USAGE;
    }

    outputfile out;
    std::string openerror;
    if (!openoutput(file, out, openerror)) {
        fprintf(stderr, "papiprobes: %s\n", openerror.c_str());
        return EXIT_USAGE;
    }

    docsources sources;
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
    // document: a batch of them is read on every CPU while the one before
    // is added to the comparison, in input order, and dropped. Only with a
    // baseline are the documents kept, to be compared with their past.
    bool keep = !baselines.empty() || !baselinelists.empty();
    comparer k;
    k.bymodel = bymodel;
    std::vector<nodedoc> docs;
    std::unordered_map<std::string_view, size_t> sourceofhost;  // views of k.c.hosts
    auto add = [&](std::vector<nodedoc> &batch, size_t first) {
        for (size_t i = 0; i < batch.size(); i++) {
            nodedoc &doc = batch[i];
            if (doc.error.empty()) {
                auto seen = sourceofhost.find(doc.host);
                if (seen != sourceofhost.end())
                    faildoc(doc, "host " + doc.host + " is already in " +
                                     sourcefile(sources, sources.docs[seen->second]));
            }
            compareadd(k, doc);
            if (doc.error.empty()) {
                sourceofhost.emplace(k.c.hosts.back(), first + i);
                timespan(doc, k.c);
            }
            if (keep)
                docs.push_back(std::move(doc));
        }
    };
    const size_t BATCH = 4096;
    size_t total = sources.docs.size();
    auto read = [&](std::vector<nodedoc> &batch, size_t first) {
        batch.assign(std::min(BATCH, total - first), nodedoc());
        eachindex(batch.size(), [&](size_t i) { batch[i] = readsource(sources, sources.docs[first + i]); });
    };
    std::vector<nodedoc> current, next;
    read(current, 0);
    for (size_t first = 0; first < total; first += BATCH) {
        std::thread ahead;
        if (first + BATCH < total)
            ahead = std::thread(read, std::ref(next), first + BATCH);
        add(current, first);
        if (ahead.joinable())
            ahead.join();
        current.swap(next);
    }
    std::vector<nodedoc>().swap(current);
    std::vector<nodedoc>().swap(next);
    std::unordered_map<std::string_view, size_t>().swap(sourceofhost);
    comparison c = comparefinish(k);
    if (c.hosts.empty()) {
        for (const hostfailure &f : c.failures)
            fprintf(stderr, "papiprobes: merge: %s: %s\n", f.file.c_str(), f.message.c_str());
        dropoutput(out);
        return EXIT_USAGE;
    }

    if (keep) {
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
    std::vector<nodedoc>().swap(docs);
    // CSV and JSON, linear in the hosts, are written as they are made.
    std::string error, text;
    bool written = true;
    auto emit = [&](std::string &part) {
        written = written && writeoutputpart(out, part, error);
        part.clear();
    };
    if (output == format::csv)
        mergecsv(c, emit);
    else if (output == format::json)
        mergejson(c, emit);
    else
        text = output == format::html ? mergehtml(c) : mergetable(c);
    if (!written) {
        dropoutput(out);
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (!writeoutput(out, text, error)) {
        fprintf(stderr, "papiprobes: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    return mergestatus(c);
}
