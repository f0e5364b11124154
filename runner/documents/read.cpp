#include "documents/read.h"

#include "machine/parallel.h"

#include <algorithm>
#include <thread>

bool finddocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                   docsources &sources, std::string &error)
{
    for (const std::string &path : paths)
        addpath(sources, path);
    for (const std::string &list : lists)
        if (!addlist(sources, list, error))
            return false;
    return true;
}

void readeach(const docsources &sources, const std::function<void(std::vector<nodedoc> &batch, size_t first)> &take)
{
    // Reading and parsing is nearly all the work of a merge, the same for
    // each document: a batch is read on every CPU while the one before is
    // taken, and dropped, so a million documents are never all held.
    const size_t BATCH = 4096;
    size_t total = sources.docs.size();
    auto read = [&](std::vector<nodedoc> &batch, size_t first) {
        batch.assign(std::min(BATCH, total - first), nodedoc());
        eachindex(batch.size(), [&](size_t i) { batch[i] = readsource(sources, sources.docs[first + i]); });
    };
    std::vector<nodedoc> current, next;
    if (total > 0)
        read(current, 0);
    for (size_t first = 0; first < total; first += BATCH) {
        std::thread ahead;
        if (first + BATCH < total)
            ahead = std::thread(read, std::ref(next), first + BATCH);
        take(current, first);
        if (ahead.joinable())
            ahead.join();
        current.swap(next);
    }
}

bool readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                   const std::string &noun, documentsread &read, std::string &error)
{
    std::string what = noun.empty() ? "" : noun + " ";
    docsources sources;
    if (!finddocuments(paths, lists, sources, error)) {
        error = what + error;
        return false;
    }
    readeach(sources, [&](std::vector<nodedoc> &batch, size_t) {
        for (nodedoc &doc : batch)
            if (doc.error.empty())
                read.docs.push_back(std::move(doc));
            else
                read.notes.push_back(what + doc.file + ": " + doc.error + " (left out)");
    });
    if (read.docs.empty()) {
        error = "no " + what + "document could be read";
        return false;
    }
    return true;
}
