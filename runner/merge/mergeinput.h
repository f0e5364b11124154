// Reading the run documents (papiprobes run -f json) that merge compares:
// one per node, each checked for the shape merge relies on.
#ifndef MERGEINPUT_H
#define MERGEINPUT_H

#include <optional>
#include <string>
#include <vector>

// One numeric median of a node: "PROGRAM.KEY", for figures and derived
// figures alike.
struct nodefigure {
    std::string name;
    double median = 0;
    // A derived figure the node judged: the range it was judged against
    // (a null bound is open).
    bool rangejudged = false;
    std::optional<double> low, high;
};

// A program that failed on a node, with its message.
struct nodefailure {
    std::string program;
    std::string message;
};

// A unit of a node (run -c each, -c LIST) at fault: a derived figure off
// the node's other units or outside its range, or a failure.
struct nodeunit {
    std::string program;
    int cpu = 0;
    std::string figure;  // the derived figure's key; empty for a failure
    std::string fault;   // "outlier", "outside" or "failed"
    std::optional<double> median;
};

// What merge takes from one node's document.
struct nodedoc {
    std::string file;
    std::string host;
    bool simulated = false;
    std::string cpumodel;         // empty where the document gives none
    std::string kind = "measured";  // as kindof (judge/group.h) writes it
    std::string time;             // when its runs ended, ISO 8601; empty where not given
    std::vector<nodefigure> figures;  // document order; a failed program gives none
    std::vector<nodefailure> failures;
    std::vector<nodeunit> units;  // its units at fault, in document order
};

// Parses text, the content of file, as a run document. On a malformed
// document returns nothing and sets error to a message naming file.
std::optional<nodedoc> parsenodedoc(const std::string &file, const std::string &text,
                                    std::string &error);

// Reads and parses file; error also covers a file that cannot be read.
std::optional<nodedoc> readnodedoc(const std::string &file, std::string &error);

#endif
