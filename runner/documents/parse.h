// Reading the run documents (papiprobes run -f json) that merge compares:
// one per node, each checked for the shape merge relies on. A document
// that cannot be read or is not such a document is a failed host, not an
// error of the whole merge.
#ifndef DOCUMENTS_PARSE_H
#define DOCUMENTS_PARSE_H

#include <array>
#include <optional>
#include <string>
#include <vector>

// One numeric median of a node: "PROGRAM.KEY", for figures and derived
// figures alike.
struct nodefigure {
    std::string name;
    double median = 0;
    // A derived figure the node judged: the range it was judged against
    // (a null bound is open), and whether its median lay outside it.
    bool rangejudged = false;
    std::optional<double> low, high;
    bool outside = false;
    // Outside the site's reference (run --references), inside the model:
    // the reference's bounds, which it missed.
    bool missedreference = false;
    std::optional<double> reflow, refhigh;
};

// A program that failed on a node, with its message; unmeasured where the
// node could not count at all (no PMU, no permission, counters held by
// another program), which is no fault of its hardware; and where the
// document gave them its reason (one of FAILUREREASONS) and hint.
struct nodefailure {
    std::string program;
    std::string message;
    bool unmeasured = false;
    std::string reason;  // empty: none, or not a reason the runner gives
    std::string hint;    // empty: none
};

// Units of a node (run -c each, -c LIST) at fault with one finding: a
// derived figure off the node's other units or outside its range, or a
// failure of one reason. A node's 256 units that failed alike are one.
struct nodeunit {
    std::string program;
    int cpu = 0;         // the first of cpus
    std::string figure;  // the derived figure's key; empty for a failure
    std::string fault;   // "outlier", "outside" or "failed"
    std::optional<double> median;  // of a single unit
    std::string reason;            // a failed unit's reason ("no_pmu"), where it gave one
    std::vector<int> cpus;         // every unit with this finding, in document order
    std::optional<double> low, high;  // of several, the span of their medians
};

// The provenance fields merge compares a host's with its group's: the run
// document's key, and the words a row names the field by.
struct provenancefield {
    const char *key, *words;
};
const size_t NPROVENANCE = 6;
extern const provenancefield PROVENANCEFIELDS[NPROVENANCE];

// A node's provenance as text, in PROVENANCEFIELDS' order; empty where
// the document gives none (max_mhz as "3500 MHz").
using nodeprovenance = std::array<std::string, NPROVENANCE>;

// What merge takes from one node's document.
struct nodedoc {
    std::string file;
    std::string host;  // as far as a bad document gave one, else empty
    bool simulated = false;
    std::string cpumodel;         // empty where the document gives none
    std::string kind = "measured";  // as kindof (judge/group.h) writes it
    std::string time;             // when its runs ended, ISO 8601; empty where not given
    nodeprovenance made;
    std::vector<nodefigure> figures;  // document order; a failed program gives none
    std::vector<nodefailure> failures;
    std::vector<nodeunit> units;  // its units at fault, in document order
    // Why the document is no run document merge can take; empty when it is.
    std::string error;
};

// Makes doc a bad document for why: it keeps its file and host, and
// gives nothing else.
void faildoc(nodedoc &doc, const std::string &why);

// Reads and parses the document at path, shown as file;
// error also covers a file that cannot be read, is empty or is not a
// regular file.
nodedoc readnodedoc(const std::string &path, const std::string &file);

// The same through the stream alone, as a document too large to be read
// whole, or one simdjson refuses, is read: the reader readnodedoc must
// match, document for document, which the tests hold it to.
nodedoc readnodedocstreamed(const std::string &path, const std::string &file);

// The same for the entry name of the open folder dirfd, shown as file:
// only a regular file is read, and a symbolic link is not followed.
nodedoc readfolderentry(int dirfd, const std::string &name, const std::string &file);

#endif
