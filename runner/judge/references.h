// Site references: what a site's healthy hosts of one CPU model and kind
// give for each judged derived figure, made by papiprobes calibrate and
// judged by papiprobes run --references, so a node 10 % off its siblings
// is outside although the model's physical bounds still hold it.
//
// The file, one JSON document:
//   {"tool": "papiprobes", "references": 1, "made": "2026-12-18T20:05:02Z",
//    "groups": [{"cpu_model": "...", "kind": "measured",
//                "figures": {"spinprobe.ghz": {"center": 2.1, "low": 1.995,
//                                              "high": 2.205, "hosts": 16}}}]}
#ifndef JUDGE_REFERENCES_H
#define JUDGE_REFERENCES_H

#include "judge/group.h"
#include "core/error.h"
#include "core/results.h"

#include <map>
#include <string>
#include <vector>

// A group of fewer healthy hosts than this gets no reference.
const size_t REFERENCE_MIN_HOSTS = 5;

// Taken by run when it exists and no --references is given.
const char *const DEFAULT_REFERENCES = "/etc/papiprobes/references.json";

struct referencegroup {
    groupkey key;
    bool anymodel = false;  // made with --group-by none: for every CPU model (cpu_model null)
    std::map<std::string, reference> figures;  // by PROGRAM.KEY
};

struct referenceset {
    std::string made;  // when calibrate made them
    std::vector<referencegroup> groups;
};

// Parses the text of a references file. A file of another form, or with
// a bound that is no finite number, low above high, a group twice, is a
// usage error saying what is wrong.
result<referenceset> parsereferences(const std::string &text);

// Reads at most a few MiB of file and parses it; an error names file.
result<referenceset> readreferences(const std::string &file);

// The references file for s.
std::string formatreferences(const referenceset &s);

// The reference of figure (PROGRAM.KEY) for group g, or null: that of g's
// own CPU model, else that of a group for every CPU model of g's kind.
const reference *findreference(const referenceset &s, const groupkey &g, const std::string &figure);

// The reference the healthy hosts' medians of figure (PROGRAM.KEY) give:
// their median, and the band merge calls normal around it (outlierbound),
// never narrower than the figure's counting noise.
reference makereference(const std::string &figure, const std::vector<double> &medians);

// Judges each derived figure of r against the reference of r's CPU model
// and kind as well as the model: a median inside the model but outside the
// reference is outside, missing the reference. Units are judged so too,
// but for those of a node of several CPU kinds (a reference holds whole
// nodes). file names the references.
void applyreferences(runresults &r, const referenceset &s, const std::string &file);

// How a derived figure's reference reads: "reference 1.995 to 2.205 (16
// hosts, center 2.1)".
std::string referencetext(const reference &ref);

// Which range a derived figure judged outside missed, "model" or
// "reference"; null for one not outside.
const char *missedname(const derivedresult &d);

// Why a derived figure of program is outside, in words: "outside 0.3 to 7:
// WHY" for the model, or "outside the site reference 1.995 to 2.205 of 16
// hosts of its CPU model (center 2.1): 76.2 % of the center".
std::string outsidewords(const std::string &program, const std::string &key, const derivedresult &d);

#endif
