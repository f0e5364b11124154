// libFuzzer harness of merge's document reader: each input is one run
// document, read as merge reads a file (through a memfd, a regular file),
// then compared and written in every format merge has. Beyond the
// sanitizers' findings, an input fails when an output throws, when the
// JSON does not parse back, when the table holds a control character
// a terminal would act on, or when the stream alone (a document too large
// to be read whole) gives merge another JSON than the input read whole.
#include "compare/hosts.h"
#include "formats/mergeformat.h"
#include "documents/parse.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

static int memfile = -1;
static std::string memname;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memfile < 0) {
        memfile = memfd_create("document", MFD_CLOEXEC);
        if (memfile < 0)
            abort();
        memname = "/proc/self/fd/" + std::to_string(memfile);
    }
    if (ftruncate(memfile, 0) != 0 || pwrite(memfile, data, size, 0) != (ssize_t)size)
        abort();
    std::vector<nodedoc> docs = {readnodedoc(memname, "fuzz.json")};
    comparison c = comparenodes(docs, true);
    std::string table = mergetable(c), json = mergejson(c);
    std::string streamed = mergejson(comparenodes({readnodedocstreamed(memname, "fuzz.json")}, true));
    if (streamed != json) {
        fprintf(stderr, "read whole:\n%s\nas a stream:\n%s\n", json.c_str(), streamed.c_str());
        abort();
    }
    mergecsv(c);
    mergehtml(c);
    if (nlohmann::json::parse(json, nullptr, false).is_discarded()) {
        fprintf(stderr, "merge -f json wrote what does not parse:\n%s\n", json.c_str());
        abort();
    }
    for (size_t i = 0; i < table.size(); i++) {
        unsigned char ch = (unsigned char)table[i];
        bool c1 = ch == 0xC2 && i + 1 < table.size() && (unsigned char)table[i + 1] >= 0x80 &&
                  (unsigned char)table[i + 1] < 0xA0;
        if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f || c1) {
            fprintf(stderr, "merge's table holds control byte %#x at %zu\n", ch, i);
            abort();
        }
    }
    return 0;
}
