// What merge's formats share: the words of failures, groups and ranges,
// and the slices CSV and JSON are made in.
#include "formats/mergeformat.h"

#include <algorithm>

#include "judge/outlier.h"
#include "judge/verdict.h"
#include "machine/parallel.h"
#include "core/numbers.h"
#include "core/text.h"

std::string trimmed(std::string message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

std::string joined(const std::vector<std::string> &items, const char *sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? sep : "") + items[i];
    return out;
}

std::string failurehost(const hostfailure &f) { return f.host.empty() ? "-" : f.host; }

std::string failureprogram(const hostfailure &f) { return f.program.empty() ? "-" : f.program; }

std::string failuremessage(const hostfailure &f)
{
    return f.program.empty() ? f.file + ": " + f.message : f.message;
}

std::string failurereason(const hostfailure &f) { return f.reason.empty() ? "-" : f.reason; }

std::string hostsnamed(const std::vector<std::string> &hosts)
{
    const size_t SHOWN = 10;
    std::string s;
    size_t shown = std::min(hosts.size(), SHOWN);
    for (size_t i = 0; i < shown; i++)
        s += (i == 0 ? "" : i + 1 == shown && hosts.size() <= SHOWN ? " and " : ", ") + hosts[i];
    if (hosts.size() > SHOWN)
        s += " and " + std::to_string(hosts.size() - SHOWN) + " more";
    return s;
}

// "for vm1, vm2 and vm3", or "for every failure".
static std::string forwhom(const std::vector<std::string> &hosts, bool every)
{
    return every ? "for every failure" : "for " + hostsnamed(hosts);
}

bool groupjudged(const comparison &c, size_t g)
{
    for (const figurecomparison &fig : c.figures)
        if (fig.group == g && fig.judged)
            return true;
    return false;
}

std::vector<size_t> grouporder(const comparison &c)
{
    std::vector<size_t> order;
    for (bool judged : {true, false})
        for (size_t g = 0; g < c.groups.size(); g++)
            if (groupjudged(c, g) == judged)
                order.push_back(g);
    return order;
}

std::string foldedgroup(const comparison &c, size_t g)
{
    const hostgroup &hg = c.groups[g];
    size_t n = hg.hosts.size();
    std::string why = n < JUDGE_MIN_HOSTS ? "" : ", not judged (no figures)";
    return grouphead(hg) + why + ": " + hostsnamed(hg.hosts);
}

std::vector<failurehint> failurehints(const std::vector<hostfailure> &failures)
{
    std::vector<failurehint> out;
    std::vector<std::vector<std::string>> hosts;
    size_t hinted = 0;
    for (const hostfailure &f : failures) {
        if (f.hint.empty())
            continue;
        hinted++;
        size_t i = 0;
        while (i < out.size() && out[i].hint != f.hint)
            i++;
        if (i == out.size()) {
            out.push_back({f.hint, ""});
            hosts.emplace_back();
        }
        std::string host = failurehost(f);
        if (std::find(hosts[i].begin(), hosts[i].end(), host) == hosts[i].end())
            hosts[i].push_back(host);
    }
    for (size_t i = 0; i < out.size(); i++)
        out[i].forwhom = forwhom(hosts[i], out.size() == 1 && hinted == failures.size());
    return out;
}

std::string modelrangetext(const std::optional<double> &low, const std::optional<double> &high)
{
    std::string range = rangetext(low, high, brief);
    return range.empty() ? "unbounded" : range;
}

std::string grouphead(const hostgroup &g)
{
    size_t n = g.hosts.size();
    return "Group " + groupname(g) + ": " + plural(n, "host", "hosts") +
           (n < JUDGE_MIN_HOSTS ? ", not judged (fewer than " + std::to_string(JUDGE_MIN_HOSTS) + ")" : "");
}

std::string outsiderange(const modeloutside &o)
{
    return (o.reference ? "site reference " : "") + modelrangetext(o.low, o.high);
}

std::string morewords(size_t more, const char *one, const char *many)
{
    return plural(more, std::string("more ") + one, std::string("more ") + many) + ", every one in -f json and -f csv";
}

std::string morerows(size_t more, const char *one, const char *many)
{
    return more ? "  and " + morewords(more, one, many) + "\n" : std::string();
}

std::vector<slice> slicesof(const comparison &c, size_t g)
{
    std::vector<slice> out;
    for (size_t i = 0; i < c.figures.size(); i++)
        if (g == std::string::npos || c.figures[i].group == g)
            for (size_t first = 0; first < c.figures[i].hosts.size(); first += SLICE)
                out.push_back({i, first, std::min(first + SLICE, c.figures[i].hosts.size())});
    return out;
}

void eachslice(const std::vector<slice> &slices, const std::function<std::string(const slice &)> &make,
               const std::function<void(const slice &, std::string &)> &take)
{
    const size_t WINDOW = 32;
    std::vector<std::string> texts;
    for (size_t at = 0; at < slices.size(); at += WINDOW) {
        size_t n = std::min(WINDOW, slices.size() - at);
        texts.assign(n, std::string());
        eachindex(n, [&](size_t i) { texts[i] = make(slices[at + i]); });
        for (size_t i = 0; i < n; i++) {
            take(slices[at + i], texts[i]);
            std::string().swap(texts[i]);
        }
    }
}

std::string whole(void (*write)(const comparison &, const outputsink &), const comparison &c)
{
    std::string all;
    write(c, [&](std::string &text) {
        all += text;
        text.clear();
    });
    return all;
}
