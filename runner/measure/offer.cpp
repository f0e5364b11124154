/*
 * Turns the step lines of an offer into the one outcome a program must have, or into a sentence
 * for a reader. Both look a step up by its leading words, then split the rest into a number and a
 * text. The first ends at the first step that fails or is missing; the second goes on through all
 * of them and leaves out what it cannot read.
 */
#include "measure/offer.h"

#include <sstream>
#include <vector>

static const char NOCOUNTERS[] = "No hardware counters here, or PAPI not supported.\n";
static const char NOCYCLES[] = "No instruction counter? How lame.\n";

// The line of offer whose first word is step (and, for a query, whose
// event is event): the rest of it after one blank, or nothing.
static std::optional<std::string> step(const std::string &offer, const std::string &name,
                                       const std::string &event = "")
{
    // The closing blank makes the match end at a whole word, so an event whose name only begins
    // another's is not taken for it. The first matching line wins.
    std::string key = event.empty() ? name + " " : name + " " + event + " ";
    std::istringstream in(offer);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return std::nullopt;
}

// The result of a "RESULT [TEXT]" step, with its text; nothing when the
// step is missing or its result is no number.
static bool result(const std::optional<std::string> &s, int &code, std::string &text)
{
    if (!s)
        return false;
    size_t used = 0;
    // stoi throws both for text that is no number and for a number too large for an int; either
    // way code and text keep their old values.
    try {
        code = std::stoi(*s, &used);
    } catch (...) {
        return false;
    }
    // used is where the number ended: "-7 Event does not exist" gives code -7, used 2 and the text
    // after the blank, while a bare "0" leaves text empty.
    text = used < s->size() && (*s)[used] == ' ' ? s->substr(used + 1) : "";
    return true;
}

std::optional<outcome> expectedoutcome(const std::string &offer, const std::string &program)
{
    bool spin = program == "spinprobe" || program == "spinprobe-small";
    if (!spin && program != "colsweep")
        return std::nullopt;
    const outcome nocounters{false, NOCOUNTERS};

    // The programs' own order: the counter check (library, then counters),
    // the spin probe's cycle event, the start, the read.
    std::optional<std::string> init = step(offer, "init");
    if (!init)
        return std::nullopt;
    if (*init != "ok")
        return nocounters;
    int code;
    std::string text;
    if (!result(step(offer, "counters"), code, text))
        return std::nullopt;
    // The programs count two events at once, so a single counter ends them just as none does.
    if (code <= 1)
        return nocounters;
    if (spin) {
        if (!result(step(offer, "query", "PAPI_TOT_CYC"), code, text))
            return std::nullopt;
        if (code != 0)
            return outcome{false, NOCYCLES};
    }
    if (!result(step(offer, "start"), code, text))
        return std::nullopt;
    if (code != 0)
        return outcome{false, "PAPI failed to start counters: " + text + "\n"};
    if (!result(step(offer, "read"), code, text))
        return std::nullopt;
    if (code != 0)
        return outcome{false, "PAPI failed to read counters: " + text + "\n"};
    return outcome{true, ""};
}

std::string offerwords(const std::string &offer, const std::string &program)
{
    bool spin = program == "spinprobe" || program == "spinprobe-small";
    const char *events[2] = {spin ? "PAPI_TOT_CYC" : "PAPI_L1_DCM", spin ? "PAPI_L3_TCM" : "PAPI_L3_DCM"};
    std::string both = std::string(events[0]) + " and " + events[1];
    std::vector<std::string> said;
    int code;
    std::string text;
    std::optional<std::string> init = step(offer, "init");
    // For "failed -1" the part after the blank, "-1", is quoted; with no blank, npos + 1 wraps to
    // 0 and the whole is.
    if (init)
        said.push_back(*init == "ok" ? "PAPI comes up" : "PAPI does not come up (PAPI_library_init: " +
                                                              init->substr(init->find(' ') + 1) + ")");
    if (result(step(offer, "counters"), code, text))
        said.push_back("perf_event offers " + std::to_string(code) + (code == 1 ? " counter" : " counters") +
                       (code <= 1 ? ", fewer than the two counted at once" : ""));
    if (result(step(offer, "start"), code, text))
        said.push_back(code == 0 ? both + " start" : "starting " + both + " fails: " + text);
    if (result(step(offer, "read"), code, text))
        said.push_back(code == 0 ? "they read" : "reading them fails: " + text);
    // Queries made only for the record count here too; an event not asked, or answered with 0,
    // goes unmentioned.
    for (const char *e : events)
        if (result(step(offer, "query", e), code, text) && code != 0)
            said.push_back(std::string("it does not know ") + e + " (PAPI_query_event gives " +
                           std::to_string(code) + ")");
    std::string words;
    for (const std::string &s : said)
        words += (words.empty() ? "" : "; ") + s;
    return words + ".";
}
