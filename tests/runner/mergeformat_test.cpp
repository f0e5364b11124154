// merge's formats, called as functions of their library on the comparison
// of the small cluster of tests/fixtures/merge: each must write what
// golden/ holds, the files golden.sh compares papiprobes merge's own
// output with; PROBES_UPDATE_GOLDEN=1 rewrites them.
#include "formats/mergeformat.h"
#include "goldenfiles.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct goldencase {
    const char *golden;
    std::string (*write)(const comparison &);
    bool bymodel;
    bool baseline;
};

void PrintTo(const goldencase &c, std::ostream *os) { *os << c.golden; }

class MergeGolden : public Fixtures, public testing::WithParamInterface<goldencase> {};

TEST_P(MergeGolden, WritesTheGoldenFile)
{
    const goldencase &g = GetParam();
    expectgolden(g.golden, g.write(compared(g.bymodel, g.baseline)));
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeGolden,
    testing::Values(goldencase{"merge.txt", mergetable, true, false}, goldencase{"merge.csv", mergecsv, true, false},
                    goldencase{"merge.json", mergejson, true, false}, goldencase{"merge.html", mergehtml, true, false},
                    goldencase{"baseline.txt", mergetable, true, true},
                    goldencase{"baseline.csv", mergecsv, true, true},
                    goldencase{"baseline.json", mergejson, true, true},
                    goldencase{"baseline.html", mergehtml, true, true},
                    goldencase{"groupbynone.json", mergejson, false, false}),
    [](const testing::TestParamInfo<goldencase> &i) {
        std::string name = i.param.golden;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

}  // namespace
