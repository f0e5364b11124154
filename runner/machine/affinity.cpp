/*
 * Turns the calling thread's affinity mask into a list; a failed query gives an empty one.
 */
#include "machine/affinity.h"

#include <sched.h>

std::vector<int> allowedcpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    return cpus;
}
