#include "documents/read.h"

#include "machine/parallel.h"
#include "documents/find.h"

#include <cstdio>

bool readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                   const std::string &command, const std::string &noun, std::vector<nodedoc> &docs,
                   std::string &error)
{
    std::string what = noun.empty() ? "" : noun + " ";
    docsources sources;
    for (const std::string &path : paths)
        addpath(sources, path);
    for (const std::string &list : lists)
        if (!addlist(sources, list, error)) {
            error = what + error;
            return false;
        }
    // On every CPU, as merge reads its documents, the order kept.
    std::vector<nodedoc> read(sources.docs.size());
    eachindex(read.size(), [&](size_t i) { read[i] = readsource(sources, sources.docs[i]); });
    for (nodedoc &doc : read) {
        if (doc.error.empty())
            docs.push_back(std::move(doc));
        else
            fprintf(stderr, "papiprobes: %s: %s%s: %s (left out)\n", command.c_str(), what.c_str(), doc.file.c_str(),
                    doc.error.c_str());
    }
    if (docs.empty()) {
        error = "no " + what + "document could be read";
        return false;
    }
    return true;
}
