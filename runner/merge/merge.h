// papiprobes merge: compares the run documents of a cluster's nodes and
// names the outliers.
#ifndef MERGE_H
#define MERGE_H

// argv[0] is "merge". Returns the exit status.
int mergecommand(int argc, char **argv);

#endif
