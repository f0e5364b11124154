// Numbers in and out, always in the C locale's form (a point, no
// grouping), whatever LANG or LC_ALL say: std::from_chars and
// std::to_chars do not look at the locale.
#ifndef CORE_NUMBERS_H
#define CORE_NUMBERS_H

#include <optional>
#include <string>
#include <vector>

// The whole of text as a number, or null ("1.5x", "", " 1" are none);
// "inf" and "nan" are numbers here, so callers that want finite ones check.
std::optional<double> parsenumber(const std::string &text);

// The shortest text that reads back as v: 83.886078, 1000000, 0.0005,
// and 4.2e-08 or 1e+20 beyond plain decimals.
std::string shortest(double v);

// v with the given number of decimals: 83.886078.
std::string fixed(double v, int decimals);

// For the eye: six significant digits, but counts of millions stay whole
// numbers rather than turning into exponents: 1.00029, 20977520, 4.78268e-05.
std::string brief(double v);

// CPUs as ranges, in increasing order: "0,3-4,8-10"; empty for none.
// Every list of CPUs a person reads is written so.
std::string cpulisttext(std::vector<int> cpus);

// The same with its noun: "CPU 3", "CPUs 0,3-4"; with of (how many there
// are in all: a program's units, say) every one of them is "all 15 CPUs",
// or all of what they are, "all 8 cores".
std::string cpustext(const std::vector<int> &cpus, size_t of = 0, const std::string &what = "CPUs");

#endif
