// The forms of merge's output, one file each: a table (mergetable.cpp) and
// a page (mergepage.cpp) for people, CSV (mergecsv.cpp) and JSON
// (mergejson.cpp) for scripts; what they share is here (mergeformat.cpp).
// Every number is written in the C locale.
#ifndef FORMATS_MERGEFORMAT_H
#define FORMATS_MERGEFORMAT_H

#include <functional>
#include <string>
#include <vector>

#include "compare/hosts.h"

// The table and the page list this many rows of outliers, hosts outside,
// failures and units at fault each, then count the rest, and the table
// this many groups: at a million hosts both stay a few megabytes. CSV and
// JSON list every one.
const size_t MAXROWS = 1000;
const size_t MAXGROUPS = 100;

// "  and 12 more failures, every one in -f json and -f csv\n", or "" for none.
std::string morerows(size_t more, const char *one, const char *many);

// What a list cut short leaves out, "3 more outliers, every one in -f json
// and -f csv", for the table's and the page's notes alike.
std::string morewords(size_t more, const char *one, const char *many);

// The items one after the other, sep between them.
std::string joined(const std::vector<std::string> &items, const char *sep);

// Where a failure happened: its host, or "-" for a document that named none.
std::string failurehost(const hostfailure &f);

// What failed: the program, or "-" for the document itself.
std::string failureprogram(const hostfailure &f);

// The failure's message; a document's is led by its file's name.
std::string failuremessage(const hostfailure &f);

// The failure's reason, "-" where none was given.
std::string failurereason(const hostfailure &f);

// A hint of c's failures, said once: its text and whom it is for, "for
// vm1, vm2 and vm3", or "for every failure" when every one gave it.
struct failurehint {
    std::string hint;
    std::string forwhom;
};

// The hints of failures, each once, in the order first given.
std::vector<failurehint> failurehints(const std::vector<hostfailure> &failures);

// A group's heading: "Group Intel(R) Xeon(R) Gold 6230 (measured): 16
// hosts", with ", not judged (fewer than 3)" for a group too small.
std::string grouphead(const hostgroup &g);

// Hosts as a person reads them: "n1", "n1 and n2", "n1, n2 and n3"; past
// ten "n1, ..., n10 and 990 more".
std::string hostsnamed(const std::vector<std::string> &hosts);

// Whether group g of c has a judged figure.
bool groupjudged(const comparison &c, size_t g);

// c's groups as the table and the page give them: the judged ones first,
// then the others, each in the order first seen.
std::vector<size_t> grouporder(const comparison &c);

// A group not judged, in one line: its heading and hosts, "Group AMD EPYC
// 7742 (measured): 2 hosts, not judged (fewer than 3): a1 and a2", or
// "..., not judged (no figures): ..." where every program failed.
std::string foldedgroup(const comparison &c, size_t g);

// A model range as the table and the page show it, "unbounded" for none.
std::string modelrangetext(const std::optional<double> &low, const std::optional<double> &high);

// The range a host outside missed: "0.9 to 2.5", or "site reference 1.995
// to 2.205".
std::string outsiderange(const modeloutside &o);

// A program's standard error ends in a line break that a cell does not want.
std::string trimmed(std::string message);

std::string mergetable(const comparison &c);
// Takes each piece of an output as it is made, and may empty it: CSV and
// JSON of a million hosts are written as they are made, never held whole.
using outputsink = std::function<void(std::string &)>;

std::string mergecsv(const comparison &c);
std::string mergejson(const comparison &c);
void mergecsv(const comparison &c, const outputsink &emit);
void mergejson(const comparison &c, const outputsink &emit);

// What write gives its sink, whole.
std::string whole(void (*write)(const comparison &, const outputsink &), const comparison &c);

// The hosts of one figure a slice of the output is made of: a million
// hosts' text is made a few slices at a time on every CPU, written, and
// dropped, never held whole.
const size_t SLICE = 16384;

struct slice {
    size_t figure, first, last;
};

// The slices of the figures of group g (every group for npos), in order.
std::vector<slice> slicesof(const comparison &c, size_t g);

// Makes the text of each slice on every CPU, a window at a time, and
// gives them to take in order.
void eachslice(const std::vector<slice> &slices, const std::function<std::string(const slice &)> &make,
               const std::function<void(const slice &, std::string &)> &take);

// One self-contained HTML page with a strip plot per figure (mergepage.cpp).
std::string mergehtml(const comparison &c);

#endif
