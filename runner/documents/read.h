// Run documents named on a command line: each path a document or a folder
// of them, each list a file of such paths.
#ifndef DOCUMENTS_READ_H
#define DOCUMENTS_READ_H

#include "documents/parse.h"

#include <string>
#include <vector>

// Reads each path, a document or a folder (as merge takes them, mergefiles.h),
// and each path of each list, one a line. A bad document is named on standard
// error, as command's, with noun ("baseline") before it, and left out; a
// path or list that cannot be read, or no document at all, returns false
// with error set.
bool readdocuments(const std::vector<std::string> &paths, const std::vector<std::string> &lists,
                   const std::string &command, const std::string &noun, std::vector<nodedoc> &docs,
                   std::string &error);

#endif
