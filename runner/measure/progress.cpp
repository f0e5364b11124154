/*
 * Keeps a single status line on standard error. The clock starts at the first line shown and
 * clearing does not reset it, so later lines count on from there.
 */
#include "measure/progress.h"

#include <chrono>
#include <unistd.h>

static bool shown;
static bool started;
static std::chrono::steady_clock::time_point start;

static void put(const std::string &text)
{
    ssize_t w = write(STDERR_FILENO, text.data(), text.size());
    (void)w;
}

std::string elapsedtext(double seconds)
{
    // Fractions are cut: 106.9 becomes 106, shown as "1 min 46 s".
    long s = seconds < 0 ? 0 : (long)seconds;
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

void progress(const std::string &line)
{
    if (!isatty(STDERR_FILENO))
        return;
    auto now = std::chrono::steady_clock::now();
    if (!started) {
        start = now;
        started = true;
    }
    double seconds = std::chrono::duration<double>(now - start).count();
    // The closing escape erases what a longer earlier line left behind.
    put("\r" + line + ", " + elapsedtext(seconds) + " elapsed\033[K");
    shown = true;
}

void progressdone()
{
    if (shown)
        put("\r\033[K");
    shown = false;
}
