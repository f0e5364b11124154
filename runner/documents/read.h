// Run documents named on a command line: each path a document or a folder
// of them, each list a file of such paths.
#ifndef DOCUMENTS_READ_H
#define DOCUMENTS_READ_H

#include "core/error.h"
#include "documents/parse.h"

#include <string>
#include <vector>

// Reads each path, a document or a folder (as merge takes them, find.h),
// and each path of each list, one a line: every document, in order, a bad
// one with its error set, for the command to name. A list that cannot be
// read is a usage error, with noun ("baseline") before its message.
result<std::vector<nodedoc>> readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                                           const std::string &noun);

// The good documents of docs, in order; none is a usage error.
result<std::vector<nodedoc>> readable(std::vector<nodedoc> docs, const std::string &noun);

#endif
