#include "commands/calibrate.h"

#include "commands/failed.h"
#include "compare/calibrate.h"
#include "core/text.h"
#include "documents/read.h"
#include "judge/references.h"

#include <getopt.h>
#include <map>

const std::vector<optiondoc> &calibrateoptiondocs()
{
    static const std::vector<optiondoc> docs = {
        {"output", 'o', true, "FILE", "write the references to FILE, replaced as a whole, instead of standard output"},
        {"group-by", 'g', false, "cpu_model|none", "one reference per CPU model (the default), or one for all"},
        {"files-from", 'F', false, "LIST", "also the documents named in LIST, one path a line (- for standard input)"},
        {"help", 'h', true, nullptr, "show this help and exit"},
    };
    return docs;
}

int calibratecommand(int argc, char **argv)
{
    static const std::vector<option> longopts = longoptions(calibrateoptiondocs());
    static const std::string shortopts = shortoptions(calibrateoptiondocs());
    std::string file;
    bool bymodel = true;
    std::vector<std::string> paths, lists;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1) {
        std::string arg = optarg ? optarg : "";
        switch (opt) {
        case 'o':
            if (arg.empty()) {
                usageerror("calibrate: -o needs a file name");
                return EXIT_USAGE;
            }
            file = arg;
            break;
        case 'g':
            if (arg != "cpu_model" && arg != "none") {
                usageerror("calibrate: --group-by takes cpu_model or none, not '" + arg + "'");
                return EXIT_USAGE;
            }
            bymodel = arg == "cpu_model";
            break;
        case 'F':
            if (arg.empty()) {
                usageerror("calibrate: --files-from needs a file name");
                return EXIT_USAGE;
            }
            lists.push_back(arg);
            break;
        case 'h':
            help(stdout, calibratesynopsis(), calibrateoptiondocs(), "calibrate");
            return EXIT_OK;
        case ':':
            usageerror(std::string("calibrate: option ") + argv[optind - 1] + " needs a value");
            return EXIT_USAGE;
        default:
            usageerror("calibrate: unknown option " +
                       (optopt ? std::string("-") + (char)optopt : std::string(argv[optind - 1])));
            return EXIT_USAGE;
        }
    }
    paths.assign(argv + optind, argv + argc);
    if (paths.empty() && lists.empty()) {
        usageerror("calibrate: no run documents given");
        return EXIT_USAGE;
    }
    outputfile out;
    std::string why;
    if (!openoutput(file, out, why)) {
        fprintf(stderr, "papiprobes: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    result<std::vector<nodedoc>> read = readdocuments(paths, lists, "");
    if (read) {
        leftout(*read, "calibrate", "");
        read = readable(std::move(*read), "");
    }
    if (!read) {
        dropoutput(out);
        return failed(within("calibrate: ", read.failure()));
    }
    std::vector<nodedoc> docs;
    // A host twice is no healthy host: which of its documents tells?
    std::map<std::string, int> count;
    for (const nodedoc &d : *read)
        count[d.host]++;
    for (const nodedoc &d : *read)
        if (count[d.host] > 1)
            fprintf(stderr, "papiprobes: calibrate: %s: host %s is in more than one document (left out)\n",
                    visible(d.file).c_str(), visible(d.host).c_str());
        else
            docs.push_back(d);
    std::vector<std::string> notes;
    referenceset s = calibrate(docs, bymodel, notes);
    // Host names and CPU models come from the documents.
    for (const std::string &n : notes)
        fprintf(stderr, "papiprobes: calibrate: %s\n", visible(n).c_str());
    // An empty file would quietly replace references that judged something.
    if (s.groups.empty()) {
        dropoutput(out);
        fprintf(stderr, "papiprobes: calibrate: no group has %zu healthy hosts: no references written\n",
                REFERENCE_MIN_HOSTS);
        return EXIT_FAILED;
    }
    // Each group and figure reads back alone; the whole must too.
    std::string text = formatreferences(s);
    if (result<referenceset> back = parsereferences(text); !back) {
        dropoutput(out);
        return failed(error{"calibrate: run would refuse these references (" + visible(back.failure().message) +
                                "): none written",
                            EXIT_FAILED});
    }
    if (!writeoutput(out, text, why)) {
        fprintf(stderr, "papiprobes: %s\n", why.c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
