// UTF-8 as the page and the metrics file need it: both must be valid
// UTF-8 whatever bytes a program's message or another machine's document
// held.
#ifndef CORE_TEXT_H
#define CORE_TEXT_H

#include <cstddef>
#include <string>

// U+FFFD, in place of a byte that cannot stand as it came.
const char REPLACEMENT[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8length(const std::string &s, size_t i);

// text as a terminal may show it: control characters (C0 but line break
// and tab, DEL, and C1 such as U+009B) and bytes that are not UTF-8
// written as visible escapes (\x1b, \u009b), so that a message another
// program or machine wrote cannot move the cursor, erase lines or retitle
// the window.
std::string visible(const std::string &text);

#endif
