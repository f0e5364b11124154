// Text as the outputs need it: valid UTF-8 for the page and the metrics
// file whatever bytes a program's message or another machine's document
// held, names without control characters, counts with their nouns.
#ifndef CORE_TEXT_H
#define CORE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

// U+FFFD, in place of a byte that cannot stand as it came.
const char REPLACEMENT[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8length(const std::string &s, size_t i);

// A C0 control character or DEL, which no name read from outside may hold:
// one would split a row of a table or a line of a list.
inline bool iscontrol(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether text holds such a character; inline, as the document reader
// asks it of every name.
inline bool hascontrol(std::string_view text)
{
    for (unsigned char c : text)
        if (iscontrol(c))
            return true;
    return false;
}

// Whether JSON text nests arrays and objects deeper than limit, brackets
// in strings aside: checked before a tree is made of it, so that a hostile
// file cannot take the stack of a recursive parser.
bool nestsdeeper(const std::string &text, int limit);

// "1 host", "2 hosts": n and the noun it takes.
std::string plural(long long n, const std::string &one, const std::string &many);

// text as a terminal may show it: control characters (C0 but line break
// and tab, DEL, and C1 such as U+009B) and bytes that are not UTF-8
// written as visible escapes (\x1b, \u009b), so that a message another
// program or machine wrote cannot move the cursor, erase lines or retitle
// the window.
std::string visible(const std::string &text);

#endif
