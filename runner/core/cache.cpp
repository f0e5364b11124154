/*
 * Reads cache geometries from text, checks them against valgrind's limits and adjusts those it
 * refuses. A --cache argument goes through parsecache, which reads its fields with cachenumber and
 * passes the geometry to refusal. When that gives an error, nearestaccepted works out a
 * replacement, which the message offers only if refusal accepts it.
 */
#include "core/cache.h"

#include <climits>
#include <vector>

// valgrind reads sizes into an int.
static const long long MAXSIZE = INT_MAX;
// callgrind refuses lines shorter than the widest register (32 bytes, AVX).
static const long long MINLINE = 32;

bool operator==(const cache &a, const cache &b)
{
    return a.size == b.size && a.ways == b.ways && a.line == b.line;
}

static bool poweroftwo(long long v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// A positive decimal number that is all of s, with an optional K, M or G
// after it when scaled is set (sysfs writes sizes as "32K").
std::optional<long long> cachenumber(const std::string &s, bool scaled)
{
    long long v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        // A sixteenth digit is refused, leading zeros included, so v stays below 10^15 and cannot
        // overflow.
        if (i == 15)
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    if (i == 0 || v == 0)
        return std::nullopt;
    if (scaled && i + 1 == s.size()) {
        const std::string units = "KMG";
        size_t u = units.find(s[i]);
        if (u == std::string::npos)
            return std::nullopt;
        // K multiplies once, M twice and G three times: "32K" gives 32768.
        for (size_t k = 0; k <= u; k++) {
            if (v > LLONG_MAX / 1024)
                return std::nullopt;
            v *= 1024;
        }
        i++;
    }
    if (i != s.size())
        return std::nullopt;
    return v;
}

result<cacheoption> parsecache(const std::string &arg)
{
    cacheoption o;
    if (arg.rfind("L1=", 0) == 0)
        o.l1 = true;
    else if (arg.rfind("LL=", 0) != 0)
        return error{"--cache " + arg + ": expected L1=SIZE,WAYS,LINE or LL=SIZE,WAYS,LINE", EXIT_USAGE};
    std::vector<std::optional<long long>> field;
    // The added comma ends the last field like the others, so an empty field is still pushed and
    // then refused.
    std::string rest = arg.substr(3) + ",";
    for (size_t start = 0, comma; (comma = rest.find(',', start)) != std::string::npos; start = comma + 1)
        field.push_back(cachenumber(rest.substr(start, comma - start), false));
    if (field.size() != 3 || !field[0] || !field[1] || !field[2])
        return error{"--cache " + arg + ": SIZE, WAYS and LINE must be three positive whole numbers "
                     "(bytes, ways, bytes), for example L1=32768,8,64",
                     EXIT_USAGE};
    o.c = cache{*field[0], *field[1], *field[2]};
    if (std::optional<error> refused = refusal(o.c)) {
        error e = within("--cache " + arg + ": valgrind cannot simulate this cache: ", *refused);
        cache near = nearestaccepted(o.c);
        // A line of 2 GiB or more leaves no room for even one way, so the adjusted geometry can
        // itself be refused.
        if (!refusal(near))
            e.message += "; the nearest it can is " + std::string(o.l1 ? "L1=" : "LL=") + cachetext(near);
        return e;
    }
    return o;
}

std::optional<error> refusal(const cache &c)
{
    if (!poweroftwo(c.line))
        return error{"the line size must be a power of two", EXIT_USAGE};
    if (c.line < MINLINE)
        return error{"callgrind needs lines of at least " + std::to_string(MINLINE) + " bytes", EXIT_USAGE};
    if (c.size <= c.line)
        return error{"the size must be more than one line", EXIT_USAGE};
    if (c.size > MAXSIZE)
        return error{"the size must be below 2 GiB", EXIT_USAGE};
    // For positive ways, this bounds WAYS x LINE by the size, so the set count below is at least
    // one.
    if (c.ways > c.size / c.line)
        return error{"it has more ways than lines", EXIT_USAGE};
    if (c.size % (c.ways * c.line) != 0 || !poweroftwo(c.size / (c.ways * c.line)))
        return error{"the number of sets, SIZE / (WAYS x LINE), must be a power of two", EXIT_USAGE};
    return std::nullopt;
}

cache nearestaccepted(const cache &c)
{
    if (!refusal(c))
        return c;
    cache r = c;
    if (r.line < MINLINE)
        r.line = MINLINE;
    // Adding the lowest set bit rounds up to a power of two: 100, 104, 112, 128.
    while (!poweroftwo(r.line))
        r.line += r.line & -r.line;
    if (r.ways < 1)
        r.ways = 1;
    if (r.ways > r.size / r.line)
        r.ways = r.size / r.line > 0 ? r.size / r.line : 1;
    long long sets = r.size / (r.ways * r.line);
    if (sets < 1)
        sets = 1;
    // Clearing the lowest set bit rounds down: 30720,8,64 has 60 sets, which become 56, 48, then
    // 32. The ways then rise to 15, which keeps the 30720 bytes.
    while (!poweroftwo(sets))
        sets &= sets - 1;
    // More ways, so the cache holds at least what the machine's does.
    r.ways = (c.size + sets * r.line - 1) / (sets * r.line);
    // One set of one way would be a single line, which refusal rejects.
    if (r.ways < 2 && sets == 1)
        r.ways = 2;
    // Halving keeps the sets a power of two; ways are cut only once a single set is still too
    // large.
    while (sets * r.ways * r.line > MAXSIZE && sets > 1)
        sets /= 2;
    if (sets * r.ways * r.line > MAXSIZE)
        r.ways = MAXSIZE / r.line;
    r.size = sets * r.ways * r.line;
    return r;
}

std::string cachetext(const cache &c)
{
    return std::to_string(c.size) + "," + std::to_string(c.ways) + "," + std::to_string(c.line);
}
