#include "htmlpage.h"

#include "numbers.h"
#include "formats/utf8.h"

#include <algorithm>
#include <cmath>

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
            out.append(text, i - n, n);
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
.a{stroke:#888;stroke-width:1}
.l{stroke:#7a2300;stroke-width:.7}
.t{font:11px sans-serif;fill:#444}
.ol{font:bold 11px sans-serif;fill:#7a2300}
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
static std::string px(double v)
{
    std::string s = fixed(std::round(v * 10) / 10, 1);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s == "-0" ? "0" : s;
}

// Tick positions about a fifth of the span apart, on round numbers.
static std::vector<double> ticks(double lo, double hi)
{
    double raw = (hi - lo) / 5;
    double mag = std::pow(10, std::floor(std::log10(raw)));
    double norm = raw / mag;
    double step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * mag;
    std::vector<double> out;
    for (double k = std::ceil(lo / step); k * step <= hi + step * 1e-9 && out.size() < 12; k++)
        out.push_back(std::fabs(k) < 1e-12 ? 0 : k * step);
    return out;
}

static const double WIDTH = 720, LEFT = 14, RIGHT = 706;
static const double ROW = 13;          // one row of outlier labels
static const size_t MAXROWS = 6;       // past these, labels share the last row
static const double CHARWIDTH = 7.2;   // of the bold 11px label font, about

std::string stripsvg(const stripplot &p)
{
    std::vector<double> all;
    for (const stripmarker &m : p.markers)
        all.push_back(m.value);
    if (p.centre)
        all.push_back(*p.centre);
    for (const std::optional<stripband> &b : {p.normal, p.model})
        if (b)
            for (const figure &bound : {b->low, b->high})
                if (bound)
                    all.push_back(*bound);
    double lo = all.empty() ? 0 : *std::min_element(all.begin(), all.end());
    double hi = all.empty() ? 1 : *std::max_element(all.begin(), all.end());
    if (hi - lo <= std::fabs(hi) * 1e-12) {
        double d = lo == 0 ? 1 : std::fabs(lo) * 0.05;
        lo -= d;
        hi += d;
    }
    double pad = (hi - lo) * 0.04;
    lo -= pad;
    hi += pad;
    auto x = [&](double v) { return LEFT + (v - lo) / (hi - lo) * (RIGHT - LEFT); };

    // Outlier labels: each in the first row where it meets no other.
    std::vector<double> rowend;
    std::vector<std::pair<size_t, double>> labelat;  // row and left edge, per odd marker
    for (const stripmarker &m : p.markers) {
        if (!m.odd)
            continue;
        double w = m.label.size() * CHARWIDTH;
        // Centred on its marker, kept inside the plot; a name too long for
        // it starts at the left edge.
        double left = std::max(0.0, std::min(x(m.value) - w / 2, WIDTH - w));
        size_t r = 0;
        while (r < rowend.size() && rowend[r] + 6 > left)
            r++;
        if (r == rowend.size()) {
            if (rowend.size() < MAXROWS)
                rowend.push_back(0);
            else
                r = MAXROWS - 1;
        }
        rowend[r] = std::max(rowend[r], left + w);
        labelat.push_back({r, left});
    }
    double top = 4 + rowend.size() * ROW, mid = top + 16, axis = top + 34, height = axis + 18;

    std::string s = "<svg class=\"strip\" role=\"img\" aria-label=\"" + html(p.name) +
                    "\" width=\"720\" height=\"" + px(height) + "\" viewBox=\"0 0 720 " + px(height) +
                    "\">\n";
    auto band = [&](const stripband &b, const char *cls, double inset) {
        double a = b.low ? x(*b.low) : LEFT, z = b.high ? x(*b.high) : RIGHT;
        s += "<rect class=\"" + std::string(cls) + "\" x=\"" + px(a) + "\" y=\"" + px(top + inset) +
             "\" width=\"" + px(std::max(z - a, 1.0)) + "\" height=\"" + px(axis - top - 2 * inset) + "\"/>\n";
    };
    if (p.model)
        band(*p.model, "r", 0);
    if (p.normal)
        band(*p.normal, "b", 3);
    s += "<line class=\"a\" x1=\"" + px(LEFT) + "\" y1=\"" + px(axis) + "\" x2=\"" + px(RIGHT) + "\" y2=\"" +
         px(axis) + "\"/>\n";
    for (double t : ticks(lo, hi)) {
        double tx = x(t);
        const char *anchor = tx < LEFT + 30 ? "start" : tx > RIGHT - 30 ? "end" : "middle";
        s += "<line class=\"a\" x1=\"" + px(tx) + "\" y1=\"" + px(axis) + "\" x2=\"" + px(tx) + "\" y2=\"" +
             px(axis + 4) + "\"/><text class=\"t\" x=\"" + px(tx) + "\" y=\"" + px(axis + 15) +
             "\" text-anchor=\"" + anchor + "\">" + html(brief(t)) + "</text>\n";
    }
    if (p.whiskers && !p.markers.empty()) {
        auto [mn, mx] = std::minmax_element(p.markers.begin(), p.markers.end(),
                                            [](const stripmarker &a, const stripmarker &b) { return a.value < b.value; });
        double a = x(mn->value), z = x(mx->value);
        s += "<path class=\"w\" d=\"M" + px(a) + " " + px(mid - 6) + "v12M" + px(a) + " " + px(mid) + "H" +
             px(z) + "M" + px(z) + " " + px(mid - 6) + "v12\"/>\n";
    }
    if (p.centre)
        s += "<line class=\"c\" x1=\"" + px(x(*p.centre)) + "\" y1=\"" + px(top) + "\" x2=\"" +
             px(x(*p.centre)) + "\" y2=\"" + px(axis) + "\"/>\n";
    // Ordinary markers spread a little up and down, so that a crowd shows
    // as a crowd; outliers on top of them.
    // One group holds their style: a thousand hosts make a thousand markers.
    s += "<g class=\"m\">\n";
    size_t i = 0;
    for (const stripmarker &m : p.markers) {
        if (m.odd)
            continue;
        double y = mid + ((double)((i++ * 7) % 9) - 4) * 2;
        s += "<circle cx=\"" + px(x(m.value)) + "\" cy=\"" + px(y) + "\" r=\"3.5\"><title>" + html(m.title) +
             "</title></circle>\n";
    }
    s += "</g>\n";
    size_t k = 0;
    for (const stripmarker &m : p.markers) {
        if (!m.odd)
            continue;
        auto [row, left] = labelat[k++];
        double mx = x(m.value), base = 4 + (row + 1) * ROW - 3;
        s += "<path class=\"l\" d=\"M" + px(mx) + " " + px(base + 3) + "V" + px(mid - 6) + "\"/>\n";
        s += "<path class=\"o\" d=\"M" + px(mx) + " " + px(mid - 6) + "l6 6-6 6-6-6z\"><title>" +
             html(m.title) + "</title></path>\n";
        s += "<text class=\"ol\" x=\"" + px(left) + "\" y=\"" + px(base) + "\">" + html(m.label) + "</text>\n";
    }
    return s + "</svg>\n";
}

std::string striplegend(bool outliers, bool normalband, bool modelband)
{
    std::string s = "<svg class=\"legend\" role=\"img\" aria-label=\"legend\" width=\"720\" height=\"22\" "
                    "viewBox=\"0 0 720 22\">\n"
                    "<g class=\"m\"><circle cx=\"10\" cy=\"11\" r=\"3.5\"/></g>"
                    "<text class=\"t\" x=\"20\" y=\"15\">value</text>\n"
                    "<line class=\"c\" x1=\"66\" y1=\"3\" x2=\"66\" y2=\"19\"/>"
                    "<text class=\"t\" x=\"72\" y=\"15\">median</text>\n";
    double at = 126;
    auto item = [&](const std::string &mark, const char *words, double width) {
        s += mark + "<text class=\"t\" x=\"" + px(at + 30) + "\" y=\"15\">" + words + "</text>\n";
        at += width;
    };
    if (outliers)
        item("<path class=\"o\" d=\"M" + px(at + 12) + " 5l6 6-6 6-6-6z\"/>", "outlier, named", 120);
    if (normalband)
        item("<rect class=\"b\" x=\"" + px(at) + "\" y=\"4\" width=\"24\" height=\"14\"/>",
             "normal: median \u00b1 max(6 \u00d7 MAD, 5 %)", 260);
    if (modelband)
        item("<rect class=\"r\" x=\"" + px(at) + "\" y=\"4\" width=\"24\" height=\"14\"/>", "model range", 120);
    return s + "</svg>\n";
}
