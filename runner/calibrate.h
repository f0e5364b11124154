// papiprobes calibrate: the site's references from documents of nodes the
// admin calls healthy (judge/references.h).
#ifndef CALIBRATE_H
#define CALIBRATE_H

#include "cli.h"
#include "judge/references.h"
#include "merge/mergeinput.h"

#include <string>
#include <vector>

// The references docs give, one group per CPU model and kind (kind alone
// when !bymodel). A failed host, one whose document judged a figure
// outside the model and one that merge would call an outlier are left out,
// each named in notes, as is a group of fewer than REFERENCE_MIN_HOSTS
// hosts that remain.
referenceset calibrate(const std::vector<nodedoc> &docs, bool bymodel, std::vector<std::string> &notes);

// The options of papiprobes calibrate, for getopt and --help.
const std::vector<optiondoc> &calibrateoptiondocs();

// argv[0] is "calibrate". Returns the exit status.
int calibratecommand(int argc, char **argv);

#endif
