// The three forms of merge's output: a table for people, CSV and JSON for
// scripts. Every number is written in the C locale.
#ifndef MERGEFORMAT_H
#define MERGEFORMAT_H

#include <string>

#include "mergecompare.h"

std::string mergetable(const comparison &c);
std::string mergecsv(const comparison &c);
std::string mergejson(const comparison &c);

#endif
