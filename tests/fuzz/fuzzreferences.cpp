// libFuzzer harness of the references reader run and the health check
// take: each input is the text of a references file. Beyond the
// sanitizers' findings, an input fails when what the reader takes does not
// read back, once written as calibrate writes it, to the same references.
#include "judge/references.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    result<referenceset> s = parsereferences(std::string((const char *)data, size));
    if (!s)
        return 0;
    std::string text = formatreferences(*s), again;
    result<referenceset> back = parsereferences(text);
    if (!back || (again = formatreferences(*back)) != text) {
        fprintf(stderr, "what was read does not read back (%s):\n%s\n", back ? "" : back.failure().message.c_str(),
                text.c_str());
        abort();
    }
    return 0;
}
