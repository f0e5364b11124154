#include "formats/page.h"

#include "judge/outlier.h"
#include "core/numbers.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The code point of the UTF-8 sequence of n bytes at s[i], n > 1.
static unsigned long codepoint(const std::string &s, size_t i, size_t n)
{
    unsigned long cp = (unsigned char)s[i] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; k++)
        cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
    return cp;
}

// The C1 controls and those that steer the direction of text: embeddings,
// overrides, isolates and marks. None belongs in a host name or a message,
// and each is invisible where it acts.
static bool hiddencontrol(unsigned long cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x61C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string isolated(const std::string &text)
{
    return "<bdi>" + html(text) + "</bdi>";
}

std::string html(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        size_t n = utf8length(text, i);
        if (n == 0) {
            out += REPLACEMENT;
            i++;
            continue;
        }
        i += n;
        if (n > 1) {
            unsigned long cp = codepoint(text, i - n, n);
            if (hiddencontrol(cp)) {
                char shown[16];
                snprintf(shown, sizeof shown, "\\u%04lx", cp);
                out += shown;
            } else {
                out.append(text, i - n, n);
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': case '\n': out += c; break;
        case '\r': break;
        default:
            if ((unsigned char)c < 0x20 || c == 0x7F)
                out += REPLACEMENT;
            else
                out += c;
        }
    }
    return out;
}

// System fonts only: a page that names a web font would fetch it.
static const char STYLE[] = R"(body{font:14px/1.4 sans-serif;color:#1d1d1f;margin:1.5em auto;max-width:760px;padding:0 1em}
h1{font-size:1.4em;margin:0 0 .3em}
h2{font-size:1.15em;margin:1.4em 0 .4em;border-bottom:1px solid #ccc}
h3{font-size:1em;margin:1em 0 0;font-family:monospace}
p{margin:.3em 0}
table{border-collapse:collapse;margin:.4em 0}
th,td{text-align:left;padding:.15em .8em .15em 0;vertical-align:top}
td.n{text-align:right;font-variant-numeric:tabular-nums}
pre{margin:0;white-space:pre-wrap;font-size:.95em}
.verdict{font-weight:bold;padding:.4em .6em;border-left:5px solid}
.good{border-color:#2e8540;background:#eef7ef}
.bad{border-color:#c0392b;background:#fbeeee}
.note{color:#555;font-size:.92em}
.unjudged{color:#8a5a00;font-weight:bold}
.failure{border-left:5px solid #c0392b;padding:.3em .6em;background:#fbeeee}
svg{display:block}
.m{fill:#2f6db5;fill-opacity:.55;stroke:#1f4f8a;stroke-width:.6}
.o{fill:#d9480f;stroke:#7a2300;stroke-width:1}
.c{stroke:#111;stroke-width:1.5}
.b{fill:#2f6db5;fill-opacity:.13}
.r{fill:#2e8540;fill-opacity:.16;stroke:#2e8540;stroke-opacity:.5;stroke-dasharray:4 3}
.w{stroke:#555;stroke-width:1}
.e{stroke:#1f4f8a;stroke-width:1;stroke-opacity:.6}
.p{fill:#fff;stroke:#1f4f8a;stroke-width:1}
.a{stroke:#888;stroke-width:1}
.l{stroke:#7a2300;stroke-width:.7}
.t{font:11px sans-serif;fill:#444}
.ol{font:bold 11px sans-serif;fill:#7a2300}
.h{fill:#2f6db5;fill-opacity:.7}
)";

std::string htmldocument(const std::string &title, const std::string &body)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           html(title) + "</title>\n<style>\n" + STYLE + "</style>\n</head>\n<body>\n" + body +
           "</body>\n</html>\n";
}

// Coordinates with one decimal: finer than a pixel, and short, since a
// thousand hosts make a thousand markers per plot.
static std::string px(long double v)
{
    std::string s = fixed((double)(std::round(v * 10) / 10), 1);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s == "-0" ? "0" : s;
}

// The plot's arithmetic is in long double: its range and exponent hold
// the span between two doubles of either sign, -1e308 to 1e308 included,
// where a double would overflow into inf and the coordinates into nan.
typedef long double wide;

// Tick positions about a fifth of the span apart, on round numbers; only
// those a double can hold, since they are labelled as doubles.
static std::vector<wide> ticks(wide lo, wide hi)
{
    wide raw = (hi - lo) / 5;
    wide mag = std::pow(10.0L, std::floor(std::log10(raw)));
    wide norm = raw / mag;
    wide step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
    std::vector<wide> out;
    for (wide k = std::ceil(lo / step); k * step <= hi + step * 1e-9L && out.size() < 12; k++) {
        wide t = std::fabs(k) < 1e-12L ? 0 : k * step;
        if (std::isfinite((double)t))
            out.push_back(t);
    }
    return out;
}

static const double WIDTH = 720, LEFT = 14, RIGHT = 706;
static const double ROW = 13;          // one row of outlier labels
static const double CHARWIDTH = 7.2;   // of the bold 11px label font, about
static const double BIN = 2;           // the width of a density strip's bar
static const double BARHEIGHT = 18;    // its tallest bar

static bool drawable(const figure &f) { return f && std::isfinite(*f); }

static bool drawable(const stripband &b)
{
    return (!b.low || std::isfinite(*b.low)) && (!b.high || std::isfinite(*b.high));
}

// m's earlier value in p, where it has one that can be drawn.
static const figure *earlierof(const stripplot &p, const stripmarker &m)
{
    size_t n = (size_t)(&m - p.markers.data());
    return n < p.earlier.size() && p.earlier[n] && std::isfinite(*p.earlier[n]) ? &p.earlier[n] : nullptr;
}

namespace {
// The hosts a bar of a density strip stands for, and their values' ends.
struct densitybin {
    size_t count = 0;
    double least = INFINITY, most = -INFINITY;
};

// Where a plot's marks go: its scale, its rows and what is dense; the
// first of the two steps of a plot, the SVG text being the second.
struct striplayout {
    // What cannot be drawn stays out of the axis: it is named beneath.
    std::vector<const stripmarker *> ordinary, odd, beyond;  // odd ones by value
    wide lo = 0, hi = 1;     // the axis's ends, a little past every value
    std::vector<wide> ticks;
    // Per odd marker, its label's row and left edge; none for those whose
    // label found no room, the unlabelled, named beneath.
    std::vector<std::optional<std::pair<size_t, double>>> labelat;
    std::vector<const stripmarker *> unlabelled;
    size_t rows = 0;  // of labels
    double top = 0, mid = 0, axis = 0, height = 0;
    std::optional<std::pair<double, double>> whisker;  // lowest and highest marker
    bool dense = false;            // ordinary markers as a density strip, in bins
    std::vector<densitybin> bins;  // a bar per BIN pixels of the axis
    size_t fullest = 0;            // the most hosts in a bin
};
} // namespace

// Where value v lies on l's axis.
static wide xat(const striplayout &l, wide v) { return LEFT + (v - l.lo) / (l.hi - l.lo) * (RIGHT - LEFT); }

// The axis: from the lowest to the highest of everything drawn, a little
// wider, and never of no width.
static void layoutaxis(const stripplot &p, striplayout &l)
{
    std::vector<wide> all;
    for (const stripmarker &m : p.markers) {
        if (!std::isfinite(m.value)) {
            l.beyond.push_back(&m);
            continue;
        }
        (m.odd ? l.odd : l.ordinary).push_back(&m);
        all.push_back(m.value);
        if (const figure *e = earlierof(p, m))
            all.push_back(**e);
    }
    if (drawable(p.center))
        all.push_back(*p.center);
    for (const std::optional<stripband> &b : {p.normal, p.model})
        if (b && drawable(*b))
            for (const figure &bound : {b->low, b->high})
                if (bound)
                    all.push_back(*bound);
    wide lo = all.empty() ? 0 : *std::min_element(all.begin(), all.end());
    wide hi = all.empty() ? 1 : *std::max_element(all.begin(), all.end());
    if (hi - lo <= std::fabs(hi) * 1e-12L) {
        wide d = lo == 0 ? 1 : std::fabs(lo) * 0.05L;
        lo -= d;
        hi += d;
    }
    wide pad = (hi - lo) * 0.04L;
    l.lo = lo - pad;
    l.hi = hi + pad;
    l.ticks = ticks(l.lo, l.hi);
    if (p.whiskers && !all.empty() && !p.markers.empty()) {
        double mn = INFINITY, mx = -INFINITY;
        for (const std::vector<const stripmarker *> *group : {&l.ordinary, &l.odd})
            for (const stripmarker *m : *group) {
                mn = std::min(mn, m->value);
                mx = std::max(mx, m->value);
            }
        if (mn <= mx)
            l.whisker = std::pair{mn, mx};
    }
}

// Outlier labels, from the left: each in the first row where it meets no
// other; one that finds no row goes to the list beneath.
static void layoutlabels(striplayout &l)
{
    std::stable_sort(l.odd.begin(), l.odd.end(),
                     [](const stripmarker *a, const stripmarker *b) { return a->value < b->value; });
    std::vector<double> rowend;
    for (const stripmarker *m : l.odd) {
        double w = m->name.size() * CHARWIDTH;
        // Centered on its marker, kept inside the plot; a name too long for
        // it starts at the left edge.
        double left = std::max(0.0, std::min((double)xat(l, m->value) - w / 2, WIDTH - w));
        size_t r = 0;
        while (r < rowend.size() && rowend[r] + 6 > left)
            r++;
        if (r == rowend.size() && rowend.size() < LABELROWS)
            rowend.push_back(0);
        if (r == rowend.size()) {
            l.labelat.push_back(std::nullopt);
            l.unlabelled.push_back(m);
            continue;
        }
        rowend[r] = left + w;
        l.labelat.push_back(std::pair{r, left});
    }
    l.rows = rowend.size();
}

// A bar per BIN pixels of the axis, of the ordinary markers in it.
static void layoutbins(striplayout &l)
{
    size_t nbins = (size_t)std::ceil((RIGHT - LEFT) / BIN);
    l.bins.assign(nbins, densitybin());
    for (const stripmarker *m : l.ordinary) {
        densitybin &b = l.bins[std::min(nbins - 1, (size_t)std::max(0.0L, (xat(l, m->value) - LEFT) / BIN))];
        b.count++;
        b.least = std::min(b.least, m->value);
        b.most = std::max(b.most, m->value);
    }
    for (const densitybin &b : l.bins)
        l.fullest = std::max(l.fullest, b.count);
}

static striplayout layoutstrip(const stripplot &p)
{
    striplayout l;
    layoutaxis(p, l);
    layoutlabels(l);
    l.top = 4 + l.rows * ROW;
    l.mid = l.top + 16;
    l.axis = l.top + 34;
    l.height = l.axis + 18;
    l.dense = p.dense || l.ordinary.size() > DENSEMARKERS;
    if (l.dense)
        layoutbins(l);
    return l;
}

// The bands, the axis with its ticks, the whiskers and the median's line.
static std::string drawscale(const stripplot &p, const striplayout &l)
{
    std::string s;
    auto band = [&](const stripband &b, const char *cls, double inset) {
        wide a = b.low ? xat(l, *b.low) : LEFT, z = b.high ? xat(l, *b.high) : RIGHT;
        s += "<rect class=\"" + std::string(cls) + "\" x=\"" + px(a) + "\" y=\"" + px(l.top + inset) +
             "\" width=\"" + px(std::max(z - a, 1.0L)) + "\" height=\"" + px(l.axis - l.top - 2 * inset) + "\"/>\n";
    };
    if (p.model && drawable(*p.model))
        band(*p.model, "r", 0);
    if (p.normal && drawable(*p.normal))
        band(*p.normal, "b", 3);
    s += "<line class=\"a\" x1=\"" + px(LEFT) + "\" y1=\"" + px(l.axis) + "\" x2=\"" + px(RIGHT) + "\" y2=\"" +
         px(l.axis) + "\"/>\n";
    for (wide t : l.ticks) {
        wide tx = xat(l, t);
        const char *anchor = tx < LEFT + 30 ? "start" : tx > RIGHT - 30 ? "end" : "middle";
        s += "<line class=\"a\" x1=\"" + px(tx) + "\" y1=\"" + px(l.axis) + "\" x2=\"" + px(tx) + "\" y2=\"" +
             px(l.axis + 4) + "\"/><text class=\"t\" x=\"" + px(tx) + "\" y=\"" + px(l.axis + 15) +
             "\" text-anchor=\"" + anchor + "\">" + html(brief((double)t)) + "</text>\n";
    }
    if (l.whisker) {
        wide a = xat(l, l.whisker->first), z = xat(l, l.whisker->second);
        s += "<path class=\"w\" d=\"M" + px(a) + " " + px(l.mid - 6) + "v12M" + px(a) + " " + px(l.mid) + "H" +
             px(z) + "M" + px(z) + " " + px(l.mid - 6) + "v12\"/>\n";
    }
    if (drawable(p.center))
        s += "<line class=\"c\" x1=\"" + px(xat(l, *p.center)) + "\" y1=\"" + px(l.top) + "\" x2=\"" +
             px(xat(l, *p.center)) + "\" y2=\"" + px(l.axis) + "\"/>\n";
    return s;
}

// A name in a tooltip is isolated by the Unicode marks for it (U+2068,
// U+2069): a tooltip holds no markup.
static std::string tooltip(const stripmarker &m) { return "\u2068" + html(m.name) + "\u2069" + html(m.detail); }

// A host's earlier value (merge --baseline), a hollow marker on a line to
// today's, drawn beneath it.
static std::string earliermark(const stripplot &p, const striplayout &l, const stripmarker &m, double y)
{
    const figure *e = earlierof(p, m);
    if (!e)
        return std::string();
    return "<path class=\"e\" d=\"M" + px(xat(l, **e)) + " " + px(y) + "H" + px(xat(l, m.value)) +
           "\"/><circle class=\"p\" cx=\"" + px(xat(l, **e)) + "\" cy=\"" + px(y) + "\" r=\"3\"><title>" + tooltip(m) +
           html(", earlier " + brief(**e)) + "</title></circle>\n";
}

// The ordinary markers: a density strip, or a marker each.
static std::string drawordinary(const stripplot &p, const striplayout &l)
{
    std::string s;
    if (l.dense) {
        // Each bar as tall as the square root of its share of the fullest
        // bar, so that a lone host still shows.
        s += "<g class=\"h\">\n";
        for (size_t b = 0; b < l.bins.size(); b++) {
            const densitybin &bin = l.bins[b];
            if (!bin.count)
                continue;
            double h = std::max(1.0, BARHEIGHT * std::sqrt((double)bin.count / l.fullest));
            s += "<rect x=\"" + px(LEFT + b * BIN) + "\" y=\"" + px(l.mid + 9 - h) + "\" width=\"" + px(BIN) +
                 "\" height=\"" + px(h) + "\"><title>" +
                 html(plural(bin.count, "host", "hosts") + ": " + brief(bin.least) +
                      (bin.least < bin.most ? " to " + brief(bin.most) : "")) +
                 "</title></rect>\n";
        }
        return s + "</g>\n";
    }
    // Ordinary markers spread a little up and down, so that a crowd shows
    // as a crowd; outliers on top of them. One group holds their style: a
    // thousand hosts make a thousand markers.
    auto spread = [&](size_t n) { return l.mid + ((double)((n * 7) % 9) - 4) * 2; };
    for (size_t i = 0; i < l.ordinary.size(); i++)
        s += earliermark(p, l, *l.ordinary[i], spread(i));
    s += "<g class=\"m\">\n";
    for (size_t i = 0; i < l.ordinary.size(); i++) {
        const stripmarker *m = l.ordinary[i];
        s += "<circle cx=\"" + px(xat(l, m->value)) + "\" cy=\"" + px(spread(i)) + "\" r=\"3.5\"><title>" +
             tooltip(*m) + "</title></circle>\n";
    }
    return s + "</g>\n";
}

// The odd markers on top, each with its label where it found room.
static std::string drawodd(const stripplot &p, const striplayout &l)
{
    std::string s;
    for (const stripmarker *m : l.odd)
        s += earliermark(p, l, *m, l.mid);
    for (size_t k = 0; k < l.odd.size(); k++) {
        const stripmarker &m = *l.odd[k];
        wide mx = xat(l, m.value);
        if (l.labelat[k]) {
            auto [row, left] = *l.labelat[k];
            double base = 4 + (row + 1) * ROW - 3;
            s += "<path class=\"l\" d=\"M" + px(mx) + " " + px(base + 3) + "V" + px(l.mid - 6) + "\"/>\n";
            s += "<text class=\"ol\" x=\"" + px(left) + "\" y=\"" + px(base) + "\">" + html(m.name) + "</text>\n";
        }
        s += "<path class=\"o\" d=\"M" + px(mx) + " " + px(l.mid - 6) + "l6 6-6 6-6-6z\"><title>" + tooltip(m) +
             "</title></path>\n";
    }
    return s;
}

// Beneath: the odd markers whose labels found no room, and the values no
// axis can hold.
static std::string drawbeneath(const striplayout &l)
{
    auto listed = [](const std::vector<const stripmarker *> &ms) {
        std::string t;
        for (const stripmarker *m : ms)
            t += (t.empty() ? "" : ", ") + isolated(m->name) + html(m->detail);
        return t;
    };
    std::string s;
    if (!l.unlabelled.empty())
        s += "<p class=\"note more\">" + html(std::to_string(l.unlabelled.size()) + " more named, no room above: ") +
             listed(l.unlabelled) + "</p>\n";
    if (!l.beyond.empty())
        s += "<p class=\"note beyond\">" + html("Not drawn, beyond the range of numbers: ") + listed(l.beyond) +
             "</p>\n";
    return s;
}

std::string stripsvg(const stripplot &p)
{
    striplayout l = layoutstrip(p);
    return "<svg class=\"strip\" role=\"img\" aria-label=\"" + html(p.name) + "\" width=\"720\" height=\"" +
           px(l.height) + "\" viewBox=\"0 0 720 " + px(l.height) + "\">\n" + drawscale(p, l) + drawordinary(p, l) +
           drawodd(p, l) + "</svg>\n" + drawbeneath(l);
}

std::string striplegend(const legendmarks &marks)
{
    std::string s;
    double at = 0;
    auto item = [&](const std::string &mark, const std::string &words, double width) {
        s += mark + "<text class=\"t\" x=\"" + px(at + 20) + "\" y=\"15\">" + html(words) + "</text>\n";
        at += width;
    };
    item("<g class=\"m\"><circle cx=\"10\" cy=\"11\" r=\"3.5\"/></g>", "value", 56);
    if (marks.density)
        item("<g class=\"h\"><rect x=\"" + px(at + 5) + "\" y=\"8\" width=\"2\" height=\"8\"/><rect x=\"" +
                 px(at + 8) + "\" y=\"4\" width=\"2\" height=\"12\"/><rect x=\"" + px(at + 11) +
                 "\" y=\"10\" width=\"2\" height=\"6\"/></g>",
             "hosts per value", 124);
    item("<line class=\"c\" x1=\"" + px(at + 10) + "\" y1=\"3\" x2=\"" + px(at + 10) + "\" y2=\"19\"/>", "median",
         64);
    if (marks.outliers)
        item("<path class=\"o\" d=\"M" + px(at + 10) + " 5l6 6-6 6-6-6z\"/>", "outlier, named", 120);
    // The rule's words are its owner's; about 6.5 pixels a character.
    if (marks.normalband) {
        std::string words = "normal: " + outlierruletext();
        item("<rect class=\"b\" x=\"" + px(at) + "\" y=\"4\" width=\"16\" height=\"14\"/>", words,
             30 + 6.5 * (double)std::count_if(words.begin(), words.end(), [](char c) { return (c & 0xc0) != 0x80; }));
    }
    if (marks.modelband)
        item("<rect class=\"r\" x=\"" + px(at) + "\" y=\"4\" width=\"16\" height=\"14\"/>", "model range", 110);
    std::string width = px(std::max(720.0, at));
    return "<svg class=\"legend\" role=\"img\" aria-label=\"legend\" width=\"" + width +
           "\" height=\"22\" viewBox=\"0 0 " + width + " 22\">\n" + s + "</svg>\n";
}
