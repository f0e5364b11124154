// What the HTML pages of run and merge share: escaping, the page around a
// body, and the strip plot. A page is complete in itself: inline CSS and
// inline SVG, no script, nothing fetched, so it opens offline from a file
// and survives as an attachment.
#ifndef FORMATS_PAGE_H
#define FORMATS_PAGE_H

#include "core/results.h"

#include <optional>
#include <string>
#include <vector>

// text made safe for HTML text and attribute values alike (inside SVG's
// <title> and <text> too): & < > " ' as references, control characters
// other than tab and line breaks and bytes that are not UTF-8 as U+FFFD,
// and the invisible controls that steer the direction of text (U+202E and
// its kin) and the C1 controls shown as what they are, "\u202e". Host
// names and messages come from documents other machines wrote.
std::string html(const std::string &text);

// A name or a message in HTML text: escaped as html() does and isolated
// in <bdi>, so that a right-to-left name cannot carry what follows it
// along, nor show as another host.
std::string isolated(const std::string &text);

// A whole page: doctype, head with the style sheet, and body.
std::string htmldocument(const std::string &title, const std::string &body);

// One value on a strip plot.
struct stripmarker {
    double value;
    std::string name;    // the host or the run, first in the tooltip
    std::string detail;  // the rest of the tooltip
    bool odd = false;    // an outlier: second colour and shape, and named
};

// A shaded stretch of the axis; an open bound runs to the plot's edge.
// One that is not finite cannot be drawn; the caller says so in words.
struct stripband {
    figure low, high;
};

struct stripplot {
    std::string name;  // the figure, as the plot's accessible name
    std::vector<stripmarker> markers;
    figure center;                    // a line: the median
    std::optional<stripband> normal;  // the band counted as normal
    std::optional<stripband> model;   // the model's range, a second band
    bool whiskers = false;            // a line from the lowest marker to the highest
    // Beside markers, index for index, each host's earlier value: a hollow
    // marker joined to today's by a line (merge --baseline); may be empty.
    std::vector<figure> earlier;
    // Drawn as a density strip however few its ordinary markers: a page of
    // many plots decides over all of them (merge's page of many groups).
    bool dense = false;
};

// Past this many ordinary markers a plot draws them as a density strip, a
// bar per two pixels of the axis, rather than one mark each: the page of a
// large cluster stays small, and odd markers are still drawn one by one.
const size_t DENSEMARKERS = 2000;

// The plot as inline SVG. Markers of ordinary values may overlap; odd ones
// are drawn on top and named in labels set in rows that do not collide, at
// most LABELROWS of them; odd markers whose label finds no room there, and
// values too large to draw, are named in a list beneath the plot. The plot
// is laid out first (its scale, the label rows, what is dense), then drawn
// from that layout.
const size_t LABELROWS = 6;
std::string stripsvg(const stripplot &p);

// The legend that explains the plots' marks, those given among them.
struct legendmarks {
    bool outliers = false, normalband = false, modelband = false, density = false;
};
std::string striplegend(const legendmarks &marks);

#endif
