// merge --baseline: each host against its own past. Per host and figure,
// the change of today's median against the median of the host's earlier
// documents; a host whose change is an outlier among its group's changes
// has "changed", and a group whose median change is beyond the band
// below has "moved" (a firmware update that slows every node alike).
#ifndef COMPARE_BASELINE_H
#define COMPARE_BASELINE_H

#include "judge/group.h"
#include "documents/parse.h"

#include <optional>
#include <string>
#include <vector>

// A group's median change beyond this many percent, either way, has moved.
const double MOVED_PERCENT = 5.0;

struct hostchange {
    std::string host;
    double before = 0;  // the median of the host's earlier medians
    double now = 0;
    std::optional<double> change;  // percent; null when before is 0
    bool changed = false;
};

struct figurechange {
    groupkey group;
    std::string figure;  // PROGRAM.KEY
    std::vector<hostchange> hosts;  // in the order of the input files
    std::optional<double> medianchange;  // percent, over the hosts' changes
    bool judged = false;  // at least JUDGE_MIN_HOSTS hosts with a change
    bool moved = false;
    std::string since;  // the date (YYYY-MM-DD) of the earliest earlier document, or empty
};

struct baselinecomparison {
    bool given = false;            // merge had --baseline or --baseline-from
    size_t documents = 0;          // earlier documents read
    std::vector<std::string> newhosts;  // hosts with no earlier document
    // Hosts whose earlier documents are all of another CPU model, or of
    // the same model but another kind of run: not compared.
    std::vector<std::string> modelchanged, kindchanged;
    std::vector<figurechange> figures;
};

// Compares docs with earlier, both as read (bad documents of either are
// passed over: they have an error). A host is compared only with its
// earlier documents of its own CPU model and kind: a new processor or a
// simulated run is no change of the host's. The figures compared are the
// derived figures the model judged in today's documents; the changes are
// grouped by CPU model and kind as merge groups hosts, by kind alone when
// !bymodel.
baselinecomparison comparebaseline(const std::vector<nodedoc> &docs, const std::vector<nodedoc> &earlier,
                                   bool bymodel = true);

// The hosts not compared, each list with its words ("New, no earlier
// document") and its name in CSV and JSON ("new"), in that order: new,
// CPU model changed, kind of run changed.
struct notcomparedlist {
    const char *words;
    const char *key;
    const std::vector<std::string> *hosts;
};
std::vector<notcomparedlist> notcompared(const baselinecomparison &b);

size_t countchanged(const baselinecomparison &b);
size_t countmoved(const baselinecomparison &b);

// "+12.0 % since 2026-11-18", or "+12.0 %" when no earlier time is known.
std::string movedtext(const figurechange &f);

#endif
