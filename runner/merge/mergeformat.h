// The forms of merge's output: a table and a page for people, CSV and JSON
// for scripts. Every number is written in the C locale.
#ifndef MERGEFORMAT_H
#define MERGEFORMAT_H

#include <string>
#include <vector>

#include "mergecompare.h"

// The items one after the other, sep between them.
std::string joined(const std::vector<std::string> &items, const char *sep);

std::string mergetable(const comparison &c);
std::string mergecsv(const comparison &c);
std::string mergejson(const comparison &c);

// One self-contained HTML page with a strip plot per figure (mergehtml.cpp).
std::string mergehtml(const comparison &c);

#endif
