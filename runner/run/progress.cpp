/*
 * Keeps one terminal line up to date, remembering whether there is anything to clear.
 */
#include "run/progress.h"

#include <unistd.h>

static bool shown;

static void put(const std::string &text)
{
    ssize_t w = write(STDERR_FILENO, text.data(), text.size());
    (void)w;
}

void progress(const std::string &line)
{
    if (!isatty(STDERR_FILENO))
        return;
    // Erasing after the text removes the tail of a longer previous line.
    put("\r" + line + "\033[K");
    shown = true;
}

void progressdone()
{
    if (shown)
        put("\r\033[K");
    shown = false;
}
