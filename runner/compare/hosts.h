// The comparison of a cluster's nodes: like with like, in groups of one
// CPU model and kind of run; per group and figure the hosts' medians, the
// group's median, the median absolute deviation and the outlier hosts.
#ifndef COMPARE_HOSTS_H
#define COMPARE_HOSTS_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "judge/group.h"
#include "compare/baseline.h"
#include "documents/parse.h"
#include "core/results.h"

// A host's name, held once in the comparison's hosts: a million hosts'
// figures refer to it, where each holding a copy would be most of merge's
// memory.
struct hostref {
    const std::string *name = nullptr;
    const std::string &str() const { return *name; }
    operator const std::string &() const { return *name; }
};

struct hostmedian {
    hostref host;
    double median;
    bool outlier;
    // The host's own verdict on a derived figure against the model, and
    // the range it judged by (an index into the figure's ranges; -1: none).
    verdict model = verdict::unjudged;
    int range = -1;
};

// Hosts compared with one another: one CPU model (every one, with
// --group-by none) and one kind of run.
struct hostgroup {
    groupkey key;
    bool anymodel = false;
    std::vector<std::string> hosts;  // in the order of the input files
};

struct figurecomparison {
    std::string name;               // PROGRAM.KEY
    size_t group = 0;               // its hosts' group, an index into the comparison's groups
    std::vector<hostmedian> hosts;  // in the order of the input files
    double clustermedian = 0;       // the group's median
    double mad = 0;
    double noise = 0;               // its counting noise (noisefloor), the band's least half-width
    bool judged = false;            // at least JUDGE_MIN_HOSTS hosts
    // A derived figure's model range, from the documents that judged it:
    // the widest span of their ranges; differs when they gave different ones.
    bool hasrange = false;
    std::optional<double> low, high;
    bool rangesdiffer = false;
    std::vector<std::pair<std::optional<double>, std::optional<double>>> ranges;  // the hosts' distinct ones
};

// A program that failed on a host, or a host's document that could not be
// read or is no run document (program empty; host as far as it gave one).
struct hostfailure {
    std::string host;
    std::string file;
    std::string program;
    std::string message;
    std::string reason;  // one of FAILUREREASONS; empty: none given, or a bad document
    std::string hint;    // empty: none
};

// A node's units at fault with one finding, named host:cpus ("n7:5",
// "n7:0-255").
struct hostunit {
    hostref host;
    nodeunit unit;
};

// "node17:5", "node17:0-3,8"
std::string unitname(const hostunit &u);

// "failed: no_pmu", "outlier"
std::string unitfault(const nodeunit &u);

// A unit's median, or of several the span of theirs: "1.5", "1.4 to 1.6", "-".
std::string unitmedian(const nodeunit &u);

// A derived figure a host's own document judged outside the model's
// range, or outside the site's reference for its CPU model.
struct modeloutside {
    std::string host;
    std::string figure;  // PROGRAM.KEY
    double median = 0;
    std::optional<double> low, high;  // of the range it missed
    bool reference = false;           // the range missed is the site's reference
};

// A provenance field in which a host named at fault differs from its
// group: its value, the group's most common one and how many of the
// group's hosts that give the field have it.
struct provenancediff {
    size_t field = 0;  // an index into PROVENANCEFIELDS
    std::string value, groupvalue;
    size_t grouphosts = 0, hosts = 0;
};

// The fields a host differs in, where it differs in any.
struct hostdiffers {
    std::string host;
    size_t group = 0;
    std::vector<provenancediff> fields;  // in PROVENANCEFIELDS' order
};

struct comparison {
    std::deque<std::string> hosts;  // in input order; a deque, so that what refers to them stays valid
    std::vector<std::string> simulated;  // hosts whose documents are simulated runs
    std::vector<hostgroup> groups;         // in the order first seen
    std::vector<figurecomparison> figures;  // of every group, each group's in the order first seen
    std::vector<modeloutside> outside;     // in the order of the input files
    std::vector<hostfailure> failures;     // the documents' own, then the bad documents
    std::vector<hostfailure> unmeasured;   // programs that could not count at all, apart from failures
    std::vector<hostunit> units;  // the nodes' units at fault, in input order
    baselinecomparison baseline;  // merge --baseline: each host against its own past
    std::string firsttime, lasttime;  // the span of the documents' times; empty where none gave one
    // Each host's provenance and group, as hosts; what compareprovenance
    // reads. A field's value is an index into its values, the distinct ones
    // in the order first given (0: the empty one, none given): a million
    // hosts give a few.
    std::vector<std::array<uint32_t, NPROVENANCE>> made;
    std::array<std::vector<std::string>, NPROVENANCE> madevalues;
    std::vector<size_t> groupofhost;
    // The outliers, the hosts outside the model and the changed hosts
    // whose provenance differs from their group's, in input order.
    std::vector<hostdiffers> differs;
    std::map<std::string, size_t> differsat;  // host: its index in differs

    // Moved, never copied: a copy's hosts would refer to the original's names.
    comparison() = default;
    comparison(comparison &&) = default;
    comparison &operator=(comparison &&) = default;
    comparison(const comparison &) = delete;
    comparison &operator=(const comparison &) = delete;
};

// The group of doc: its CPU model (when bymodel) and kind.
groupkey groupof(const nodedoc &doc, bool bymodel);

// A comparison made one document at a time, in input order, so that merge
// holds a few thousand documents at once, not a million.
struct comparer {
    bool bymodel = true;
    comparison c;
    std::map<groupkey, size_t> groups;
    std::map<std::pair<size_t, std::string>, size_t> index;  // (group, figure) to its place in c.figures
    std::vector<std::vector<size_t>> last;  // per group, the last document's figures' places
    std::array<std::map<std::string, uint32_t>, NPROVENANCE> madeindex;  // of c.madevalues
    size_t lastgroup = std::string::npos;      // the last document's group
    std::vector<hostfailure> bad;
};

// Adds doc, a good document (a failed host when it has an error).
void compareadd(comparer &k, const nodedoc &doc);

// Judges every figure once all are added, and gives the comparison.
comparison comparefinish(comparer &k);

// Compares the documents, one per host, given in that order, each host
// with those of its group; the bad documents (those with an error) are
// failed hosts.
comparison comparenodes(const std::vector<nodedoc> &docs, bool bymodel = true);

// Fills c.differs: each host c names at fault (an outlier, outside the
// model, changed against its past; so once c.baseline is there) against
// the most common value of each provenance field among the hosts of its
// group that give it. A field where the host's value is one of the most
// common, or that the host or no other gives, is not named.
void compareprovenance(comparison &c);

// The fields host differs in; null where it differs in none.
const hostdiffers *differsof(const comparison &c, const std::string &host);

// "microcode 0x2b000461 (24 of 25 in its group: 0x2b000571)".
std::string differtext(const provenancediff &d);

// Every field host differs in, joined by "; "; empty where none.
std::string differstext(const comparison &c, const std::string &host);

// A group as a person reads it: "Intel(R) Xeon(R) Gold 6230 (measured)",
// or "every CPU model (measured)".
std::string groupname(const hostgroup &g);

// "colsweep" and "l1_dcm" of "colsweep.l1_dcm".
std::string figureprogram(const std::string &figure);
std::string figurekey(const std::string &figure);

// The units at fault, each finding of each unit counted.
size_t countunits(const comparison &c);

// Number of outliers across all figures.
size_t countoutliers(const comparison &c);

// Number of hosts with a figure outside the model.
size_t countoutsidehosts(const comparison &c);

// merge's exit status once c is written: EXIT_OUTSIDE for any outlier,
// figure outside the model, failure, unit at fault, changed host or moved
// group, else EXIT_OK.
int mergestatus(const comparison &c);

#endif
