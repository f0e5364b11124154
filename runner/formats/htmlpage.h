// What the HTML pages of run and merge share: escaping, the page around a
// body, and the strip plot. A page is complete in itself: inline CSS and
// inline SVG, no script, nothing fetched, so it opens offline from a file
// and survives as an attachment.
#ifndef HTMLPAGE_H
#define HTMLPAGE_H

#include "results.h"

#include <optional>
#include <string>
#include <vector>

// text made safe for HTML text and attribute values alike (inside SVG's
// <title> and <text> too): & < > " ' as references, control characters
// other than tab and line breaks and bytes that are not UTF-8 as U+FFFD.
// Host names and messages come from documents other machines wrote.
std::string html(const std::string &text);

// A whole page: doctype, head with the style sheet, and body.
std::string htmldocument(const std::string &title, const std::string &body);

// One value on a strip plot.
struct stripmarker {
    double value;
    std::string title;  // the marker's native tooltip
    bool odd = false;   // an outlier: second colour and shape, and labelled
    std::string label;  // shown beside an odd marker
};

// A shaded stretch of the axis; an open bound runs to the plot's edge.
struct stripband {
    figure low, high;
};

struct stripplot {
    std::string name;  // the figure, as the plot's accessible name
    std::vector<stripmarker> markers;
    figure centre;                    // a line: the median
    std::optional<stripband> normal;  // the band counted as normal
    std::optional<stripband> model;   // the model's range, a second band
    bool whiskers = false;            // a line from the lowest marker to the highest
};

// The plot as inline SVG. Markers of ordinary values may overlap; odd ones
// are drawn on top and their labels set in rows that do not collide.
std::string stripsvg(const stripplot &p);

// The legend that explains the plots' marks, those given among them.
std::string striplegend(bool outliers, bool normalband, bool modelband);

#endif
