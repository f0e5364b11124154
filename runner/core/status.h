// The exit statuses of papiprobes, which its verdicts decide.
#ifndef CORE_STATUS_H
#define CORE_STATUS_H

const int EXIT_OK = 0;
const int EXIT_FAILED = 1;   // a program failed, or the output could not be written
const int EXIT_USAGE = 2;    // bad command line, or (merge) an unreadable input
const int EXIT_OUTSIDE = 4;  // run: a judged figure outside its range; merge: an outlier or failure

#endif
