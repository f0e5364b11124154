#include "merge.h"

#include <getopt.h>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "mergecompare.h"
#include "mergeformat.h"
#include "mergeinput.h"
#include "options.h"

// The span of the documents' times.
static void timespan(const std::vector<nodedoc> &docs, comparison &c)
{
    for (const nodedoc &d : docs) {
        if (d.time.empty())
            continue;
        if (c.firsttime.empty() || d.time < c.firsttime)
            c.firsttime = d.time;
        if (c.lasttime.empty() || d.time > c.lasttime)
            c.lasttime = d.time;
    }
}

int mergecommand(int argc, char **argv)
{
    static const option longopts[] = {
        {"format", required_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"baseline", required_argument, nullptr, 'B'},
        {"baseline-from", required_argument, nullptr, 'L'},
        {nullptr, 0, nullptr, 0},
    };
    format output = format::table;
    std::string file;
    std::vector<std::string> baselines, baselinelists;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":f:o:h", longopts, nullptr)) != -1) {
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
        case 'h':
            usage(stdout);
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
    if (optind >= argc) {
        usageerror("merge: no run documents given");
        return EXIT_USAGE;
    }

    outputfile out;
    std::string openerror;
    if (!openoutput(file, out, openerror)) {
        fprintf(stderr, "papiprobes: %s\n", openerror.c_str());
        return EXIT_USAGE;
    }

    // Every bad file is named, so one look shows all the nodes to see to.
    std::vector<nodedoc> docs;
    std::map<std::string, std::string> fileofhost;
    bool bad = false;
    for (int i = optind; i < argc; i++) {
        std::string error;
        std::optional<nodedoc> doc = readnodedoc(argv[i], error);
        if (!doc) {
            fprintf(stderr, "papiprobes: merge: %s\n", error.c_str());
            bad = true;
            continue;
        }
        auto seen = fileofhost.emplace(doc->host, doc->file);
        if (!seen.second) {
            fprintf(stderr, "papiprobes: merge: %s: host %s is already in %s\n", doc->file.c_str(),
                    doc->host.c_str(), seen.first->second.c_str());
            bad = true;
            continue;
        }
        docs.push_back(*doc);
    }
    if (bad) {
        dropoutput(out);
        return EXIT_USAGE;
    }

    comparison c = comparenodes(docs);
    timespan(docs, c);
    if (!baselines.empty() || !baselinelists.empty()) {
        std::vector<nodedoc> earlier;
        std::string error;
        if (!readbaselines(baselines, baselinelists, earlier, error)) {
            dropoutput(out);
            fprintf(stderr, "papiprobes: merge: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        c.baseline = comparebaseline(docs, earlier);
    }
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
