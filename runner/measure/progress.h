// One line of progress on standard error, only when it is a terminal,
// rewritten in place between runs, with the time the command has taken.
#ifndef MEASURE_PROGRESS_H
#define MEASURE_PROGRESS_H

#include <string>

// Shows line in place of the previous one, with the time elapsed since
// the first: "spinprobe: run 2 of 5, 1 min 46 s elapsed".
void progress(const std::string &line);

// "7 s", "1 min 46 s", "2 h 5 min".
std::string elapsedtext(double seconds);

// Clears the line, so the output that follows starts on a clean one.
void progressdone();

#endif
