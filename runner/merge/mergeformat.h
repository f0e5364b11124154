// The forms of merge's output: a table and a page for people, CSV and JSON
// for scripts. Every number is written in the C locale.
#ifndef MERGEFORMAT_H
#define MERGEFORMAT_H

#include <functional>
#include <string>
#include <vector>

#include "mergecompare.h"

// The table and the page list this many rows of outliers, hosts outside,
// failures and units at fault each, then count the rest, and the table
// this many groups: at a million hosts both stay a few megabytes. CSV and
// JSON list every one.
const size_t MAXROWS = 1000;
const size_t MAXGROUPS = 100;

// "  and 12 more failures, every one in -f json and -f csv\n", or "" for none.
std::string morerows(size_t more, const char *one, const char *many);

// The items one after the other, sep between them.
std::string joined(const std::vector<std::string> &items, const char *sep);

// Where a failure happened: its host, or "-" for a document that named none.
std::string failurehost(const hostfailure &f);

// What failed: the program, or "-" for the document itself.
std::string failureprogram(const hostfailure &f);

// The failure's message; a document's is led by its file's name.
std::string failuremessage(const hostfailure &f);

// A group's heading: "Group Intel(R) Xeon(R) Gold 6230 (measured): 16
// hosts", with ", not judged (fewer than 3)" for a group too small.
std::string grouphead(const hostgroup &g);

// A model range as the table and the page show it, "unbounded" for none.
std::string modelrangetext(const std::optional<double> &low, const std::optional<double> &high);

// The range a host outside missed: "0.9 to 2.5", or "site reference 1.995
// to 2.205".
std::string outsiderange(const modeloutside &o);

std::string mergetable(const comparison &c);
// Takes each piece of an output as it is made, and may empty it: CSV and
// JSON of a million hosts are written as they are made, never held whole.
using outputsink = std::function<void(std::string &)>;

std::string mergecsv(const comparison &c);
std::string mergejson(const comparison &c);
void mergecsv(const comparison &c, const outputsink &emit);
void mergejson(const comparison &c, const outputsink &emit);

// One self-contained HTML page with a strip plot per figure (mergehtml.cpp).
std::string mergehtml(const comparison &c);

#endif
