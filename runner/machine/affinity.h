// The CPUs this process may run on.
#ifndef MACHINE_AFFINITY_H
#define MACHINE_AFFINITY_H

#include <vector>

// The CPUs this process may run on, in increasing order.
std::vector<int> allowedcpus();

#endif
