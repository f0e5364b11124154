#include "drain.h"

#include "formats/formats.h"
#include "judge/references.h"
#include "numbers.h"

// What scontrol is given as one argument: the first line, its controls
// and bytes beyond ASCII as blanks, blanks squeezed, and no double quote,
// which scontrol takes off a reason's end so that the reason shown would
// no longer be the one the check wrote; a single quote stands for it.
static std::string slurmtext(const std::string &text)
{
    std::string out;
    for (char c : text.substr(0, text.find('\n'))) {
        unsigned char u = (unsigned char)c;
        char k = u < 0x20 || u > 0x7e ? ' ' : c == '"' ? '\'' : c;
        if (k != ' ' || (!out.empty() && out.back() != ' '))
            out += k;
    }
    if (out.size() > DRAIN_REASON_MAX)
        out.resize(DRAIN_REASON_MAX);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The fault of one program, without the prefix, or empty.
static std::string fault(const programresult &p)
{
    if (p.failed)
        return std::string(p.failed->reason == "no_pmu" ? "nopmu " : "fail ") + p.program + ": " + p.failed->message;
    for (const auto &[key, d] : p.derived)
        if (d.judged == verdict::outside && d.median)
            return "out " + p.program + " " + key + " median " + shortest(*d.median) + " outside " +
                   (d.missedrange == missed::reference && d.ref ? referencetext(*d.ref) : rangetext(d));
    return "";
}

std::string drainreason(const runresults &r)
{
    std::string nopmu;
    for (const programresult &p : r.programs) {
        std::string f = fault(p);
        if (f.empty())
            continue;
        if (!(p.failed && p.failed->reason == "no_pmu"))
            return slurmtext(std::string(DRAIN_PREFIX) + " " + f);
        if (nopmu.empty())
            nopmu = f;
    }
    return nopmu.empty() ? "" : slurmtext(std::string(DRAIN_PREFIX) + " " + nopmu);
}
