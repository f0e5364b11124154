/*
 * Turns command-line paths and lists into parsed documents in two stages: finddocuments gathers
 * the sources, then readeach parses them batch by batch. readdocuments joins the two, its callback
 * sorting each batch into documents and notes. That callback runs on the calling thread, so it
 * fills both without a lock.
 */
#include "documents/read.h"

#include "machine/parallel.h"

#include <algorithm>
#include <thread>

result<docsources> finddocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists)
{
    docsources sources;
    for (const std::string &path : paths)
        addpath(sources, path);
    for (const std::string &list : lists)
        if (std::optional<error> e = addlist(sources, list))
            return *e;
    return sources;
}

void readeach(const docsources &sources, const std::function<void(std::vector<nodedoc> &batch, size_t first)> &take)
{
    // Reading and parsing is nearly all the work of a merge, the same for
    // each document: a batch is read on every CPU while the one before is
    // taken, and dropped, so a million documents are never all held.
    const size_t BATCH = 4096;
    size_t total = sources.docs.size();
    auto read = [&](std::vector<nodedoc> &batch, size_t first) {
        // The last batch may be short: of 5000 documents, the second gets 904. Assigning fresh
        // entries also clears what take left or moved from.
        batch.assign(std::min(BATCH, total - first), nodedoc());
        // Each call writes only its own slot, so input order holds whichever finishes first.
        eachindex(batch.size(), [&](size_t i) { batch[i] = readsource(sources, sources.docs[first + i]); });
    };
    std::vector<nodedoc> current, next;
    if (total > 0)
        read(current, 0);
    for (size_t first = 0; first < total; first += BATCH) {
        std::thread ahead;
        // The thread fills next while take has current, so the two share no batch.
        if (first + BATCH < total)
            ahead = std::thread(read, std::ref(next), first + BATCH);
        take(current, first);
        // The join must precede the swap, which would otherwise exchange a vector still being
        // filled.
        if (ahead.joinable())
            ahead.join();
        current.swap(next);
    }
}

std::optional<error> readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                                   const std::string &noun, documentsread &read)
{
    // The blank belongs to the noun, so an empty one gives "no document could be read".
    std::string what = noun.empty() ? "" : noun + " ";
    result<docsources> sources = finddocuments(paths, lists);
    if (!sources)
        return within(what, sources.failure());
    readeach(*sources, [&](std::vector<nodedoc> &batch, size_t) {
        for (nodedoc &doc : batch)
            if (doc.error.empty())
                read.docs.push_back(std::move(doc));
            else
                read.notes.push_back(what + doc.file + ": " + doc.error + " (left out)");
    });
    if (read.docs.empty())
        return error{"no " + what + "document could be read", EXIT_USAGE};
    return std::nullopt;
}
