#include "documents/read.h"

#include "machine/parallel.h"
#include "documents/find.h"

// noun as it stands before a document's name: "baseline ", or "".
static std::string before(const std::string &noun) { return noun.empty() ? "" : noun + " "; }

result<std::vector<nodedoc>> readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                                           const std::string &noun)
{
    docsources sources;
    for (const std::string &path : paths)
        addpath(sources, path);
    for (const std::string &list : lists)
        if (std::optional<error> e = addlist(sources, list))
            return within(before(noun), *e);
    // On every CPU, as merge reads its documents, the order kept.
    std::vector<nodedoc> read(sources.docs.size());
    eachindex(read.size(), [&](size_t i) { read[i] = readsource(sources, sources.docs[i]); });
    return read;
}

result<std::vector<nodedoc>> readable(std::vector<nodedoc> docs, const std::string &noun)
{
    std::vector<nodedoc> good;
    for (nodedoc &doc : docs)
        if (doc.error.empty())
            good.push_back(std::move(doc));
    if (good.empty())
        return error{"no " + before(noun) + "document could be read", EXIT_USAGE};
    return good;
}
