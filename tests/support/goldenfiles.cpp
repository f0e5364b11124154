/*
 * Compares output text with stored golden files, or rewrites them on request, and builds the
 * comparison of the fixture documents that tests can render. Paths are relative, so the suite
 * first changes into the fixtures folder.
 */
#include "goldenfiles.h"

#include "compare/baseline.h"
#include "documents/find.h"
#include "documents/read.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

bool updatinggolden()
{
    const char *u = getenv("PROBES_UPDATE_GOLDEN");
    return u && std::string(u) == "1";
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void expectgolden(const std::string &name, const std::string &text)
{
    std::string path = "golden/" + name;
    if (updatinggolden()) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        EXPECT_TRUE(out.good()) << path << ": not written";
        return;
    }
    // Checked separately because readfile returns an empty string for a missing file, which would
    // match empty output.
    ASSERT_TRUE(std::ifstream(path).good()) << path << ": no golden file (PROBES_UPDATE_GOLDEN=1 writes it)";
    std::string want = readfile(path);
    if (text == want)
        return;
    size_t n = std::min(text.size(), want.size());
    // The search stops at the shorter length, so when one text begins the other, at is that
    // length. A difference at byte 500 shows up to 400 bytes from byte 300.
    size_t at = (size_t)(std::mismatch(text.begin(), text.begin() + (long)n, want.begin()).first - text.begin());
    size_t from = at < 200 ? 0 : at - 200;
    ADD_FAILURE() << path << " differs at byte " << at << " (" << text.size() << " bytes, the golden file "
                  << want.size() << ")\nnow:\n" << text.substr(from, 400) << "\ngolden:\n" << want.substr(from, 400);
}

void Fixtures::SetUpTestSuite() { ASSERT_EQ(chdir(FIXTURES), 0) << FIXTURES; }

comparison compared(bool bymodel, bool baseline)
{
    docsources s;
    addpath(s, "today");
    std::vector<nodedoc> docs;
    for (const docsource &d : s.docs)
        docs.push_back(readsource(s, d));
    comparer k;
    k.bymodel = bymodel;
    for (const nodedoc &d : docs) {
        compareadd(k, d);
        if (d.error.empty() && !d.time.empty()) {
            // An empty firsttime means none yet; without the test it would sort lowest and stay
            // the minimum. lasttime needs no such test, as any time sorts above empty.
            k.c.firsttime = k.c.firsttime.empty() ? d.time : std::min(k.c.firsttime, d.time);
            k.c.lasttime = std::max(k.c.lasttime, d.time);
        }
    }
    comparison c = comparefinish(k);
    if (baseline) {
        documentsread earlier;
        std::optional<error> unread = readdocuments({"baseline"}, {}, "baseline", earlier);
        // The streamed message is evaluated only when the expectation fails, so an empty unread is
        // not dereferenced.
        EXPECT_FALSE(unread) << unread->message;
        EXPECT_EQ(earlier.notes, std::vector<std::string>{});
        c.baseline = comparebaseline(docs, earlier.docs, bymodel);
    }
    compareprovenance(c);
    return c;
}
