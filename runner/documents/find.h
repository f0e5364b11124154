// Which documents merge reads: the files named on its command line or in
// a list (--files-from), and the .json files directly in a folder given
// in either place.
#ifndef DOCUMENTS_FIND_H
#define DOCUMENTS_FIND_H

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "documents/parse.h"

// One document to read: a path as given, or an entry of a folder. A
// million of them are held at once, so each holds its name once.
struct docsource {
    std::string name;   // the path as given, or the entry's name in its folder
    int folder = -1;    // the folder's index in docsources::folders, for an entry
    std::string error;  // set: a document that cannot even be opened (a folder that cannot be read, a bad line)
};

struct docsources {
    std::vector<docsource> docs;       // in the order given, a folder's in name order
    std::vector<std::string> folders;  // the folders listed, each ending in '/'
};

// Adds path: a folder stands for the names in it that end in .json and do
// not start with a dot, as the shell's FOLDER/*.json, in byte order; a
// symbolic link among them is not followed, and anything that is not a
// regular file is no document. Anything else is one document. A folder is
// closed once listed, so any number of them may be given.
void addpath(docsources &s, const std::string &path);

// Adds each line of the list name (one path a line, an empty line names
// nothing; "-" for standard input), read as it comes. A line no path can
// be (one with a NUL byte, or longer than PATH_MAX) is a document that
// cannot be read, shown as LIST:LINE. A list that cannot be read is a
// usage error naming it.
std::optional<error> addlist(docsources &s, const std::string &name);

// The document as every output shows it: its path, escaped (visiblename).
std::string sourcefile(const docsources &s, const docsource &d);

// Reads one document.
nodedoc readsource(const docsources &s, const docsource &d);

// name with every control character and every byte that is not UTF-8
// shown as \xNN, so a name can neither split a row of the table nor move
// the terminal's cursor, and every output stays valid UTF-8.
std::string visiblename(const std::string &name);

#endif
