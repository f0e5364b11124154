// Which documents merge reads: the files named on its command line or in
// a list (--files-from), and the .json files directly in a folder given
// in either place.
#ifndef MERGEFILES_H
#define MERGEFILES_H

#include <string>
#include <vector>

#include "mergeinput.h"

// One document to read: a path as given, or an entry of an open folder.
struct docsource {
    std::string file;  // as shown, control characters escaped
    std::string path;  // as given; empty for a folder's entry
    int dirfd = -1;    // the folder's, for an entry
    std::string name;  // the entry's name in it
    std::string error; // set: a document that cannot even be opened (a folder that cannot be read)
};

struct docsources {
    std::vector<docsource> docs;  // in the order given, a folder's in name order
    std::vector<int> folders;     // open folders, closed by closesources
};

// Adds path: a folder stands for the names in it that end in .json and do
// not start with a dot, as the shell's FOLDER/*.json, in byte order; a
// symbolic link among them is not followed, and anything that is not a
// regular file is no document. Anything else is one document.
void addpath(docsources &s, const std::string &path);

// Adds each line of list (one path a line; an empty line names nothing).
// Returns false with error set for a line no path can be: one with a NUL
// byte, or longer than PATH_MAX.
bool addlist(docsources &s, const std::string &list, std::string &error);

// The whole of a --files-from list: a file, or standard input for "-".
// On failure returns false with error set, naming the list.
bool readlist(const std::string &name, std::string &text, std::string &error);

// Reads one document.
nodedoc readsource(const docsource &d);

void closesources(docsources &s);

// name with every control character shown as \xNN, so a name can neither
// split a row of the table nor move the terminal's cursor.
std::string visiblename(const std::string &name);

#endif
