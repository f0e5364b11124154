// One line of progress on standard error, only when it is a terminal,
// rewritten in place between runs.
#ifndef PROGRESS_H
#define PROGRESS_H

#include <string>

// Shows line in place of the previous one.
void progress(const std::string &line);

// Clears the line, so the output that follows starts on a clean one.
void progressdone();

#endif
