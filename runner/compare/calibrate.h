// calibrate: the site's references from documents of nodes the
// admin calls healthy (judge/references.h).
#ifndef COMPARE_CALIBRATE_H
#define COMPARE_CALIBRATE_H

#include "judge/references.h"
#include "documents/parse.h"

#include <string>
#include <vector>

// The references docs give, one group per CPU model and kind (kind alone
// when !bymodel). A failed host, one whose document judged a figure
// outside the model and one that merge would call an outlier are left out,
// each named in notes, as is a group of fewer than REFERENCE_MIN_HOSTS
// hosts that remain. made is the references' time, as isotime writes it:
// the caller's clock, so the same documents give the same references.
referenceset calibrate(const std::vector<nodedoc> &docs, bool bymodel, const std::string &made,
                       std::vector<std::string> &notes);

#endif
