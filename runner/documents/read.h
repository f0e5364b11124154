// Run documents named on a command line: each path a document or a folder
// of them, each list a file of such paths. What is wrong with them is
// returned, for the command to say.
#ifndef DOCUMENTS_READ_H
#define DOCUMENTS_READ_H

#include "core/error.h"
#include "documents/find.h"
#include "documents/parse.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Finds each path, a document or a folder (as find.h takes them), and each
// path of each list, one a line. A list that cannot be read is a usage
// error.
result<docsources> finddocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists);

// Reads the documents of sources on every CPU, a batch at a time, and
// hands each batch to take in input order while the next is read; first
// is the index in sources.docs of the batch's first document. A document
// that cannot be read, or is not one, comes with its error set.
void readeach(const docsources &sources, const std::function<void(std::vector<nodedoc> &batch, size_t first)> &take);

struct documentsread {
    std::vector<nodedoc> docs;       // the documents read, in input order
    std::vector<std::string> notes;  // one for each left out, "NOUN FILE: why (left out)", in input order
};

// Reads the documents of paths and lists into read; a bad document is
// left out with a note, noun ("baseline") before its name. A list that
// cannot be read, or no document at all, is a usage error, noun before
// it; read's notes still say what was left out, for the command to say
// first.
std::optional<error> readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                                   const std::string &noun, documentsread &read);

#endif
