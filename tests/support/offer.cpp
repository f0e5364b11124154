#include "offer.h"

#include <sstream>

static const char NOCOUNTERS[] = "No hardware counters here, or PAPI not supported.\n";
static const char NOCYCLES[] = "No instruction counter? How lame.\n";

// The line of offer whose first word is step (and, for a query, whose
// event is event): the rest of it after one blank, or nothing.
static std::optional<std::string> step(const std::string &offer, const std::string &name,
                                       const std::string &event = "")
{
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
    try {
        code = std::stoi(*s, &used);
    } catch (...) {
        return false;
    }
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
