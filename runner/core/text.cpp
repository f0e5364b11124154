/*
 * Checks UTF-8 sequences, escapes text for a terminal, words counts and measures JSON nesting in
 * one scan without building a tree. The escaping steps through its input by the decoder's lengths,
 * a 0 meaning one bad byte. No state is kept between calls.
 */
#include "core/text.h"

#include <cstdio>

size_t utf8length(const std::string &s, size_t i)
{
    unsigned char c = (unsigned char)s[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    // The lead byte's payload bits; each continuation byte adds six: C2 9B gives 2, then 2 << 6 |
    // 0x1B = 0x9B.
    unsigned long cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
        unsigned char d = (unsigned char)s[i + k];
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by n: C0 80 decodes to 0, below least[2], so it is refused as overlong.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::string visible(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        size_t n = utf8length(text, i);
        char escape[8];
        if (n == 0 || (n == 1 && iscontrol(c) && c != '\n' && c != '\t')) {
            // Only one byte is consumed, so a valid sequence right after a bad byte still
            // survives.
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
            i++;
        } else if (n == 2 && c == 0xC2 && (unsigned char)text[i + 1] < 0xA0) {
            // After C2 the second byte equals the code point, so it is printed directly.
            snprintf(escape, sizeof escape, "\\u%04x", (unsigned char)text[i + 1]);
            out += escape;
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string plural(long long n, const std::string &one, const std::string &many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool nestsdeeper(const std::string &text, int limit)
{
    int depth = 0;
    bool instring = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (instring) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\')
                i++;
            else if (c == '"')
                instring = false;
        } else if (c == '"') {
            instring = true;
        } else if (c == '[' || c == '{') {
            // Depth equal to limit passes: with limit 2, the third open bracket returns true.
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}
