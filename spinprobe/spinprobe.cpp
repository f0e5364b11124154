// spinprobe: counts cycles and level-3 cache misses across an empty triple
// loop, after checking that the cycle event exists and warming up rand().
// Built twice: spinprobe, and spinprobe-small with SPINPROBE_SMALL defined.
#include "harness.h"

#include <papi.h>

#include <cstdio>
#include <cstdlib>

#ifdef SPINPROBE_SMALL
// Discarded rand() draws before timing starts.
const int RAND_WARMUP = 10000;
// Iterations of each of the three loop levels: SPIN_SIDE cubed in all.
const int SPIN_SIDE = 100;
#else
const int RAND_WARMUP = 1000000;
const int SPIN_SIDE = 1000;
#endif

int main()
{
    int events[NEVENTS] = {PAPI_TOT_CYC, PAPI_L3_TCM};
    long long values[NEVENTS];
    int evset;

    checkcounters();

    // The event asked about is the cycle event, whatever the text says.
    if (PAPI_query_event(PAPI_TOT_CYC) != PAPI_OK)
        failwith("No instruction counter? How lame.\n");

    for (int i = 0; i < RAND_WARMUP; i++)
        rand();

    float t0 = gettime();
    startcounters(events, &evset);
    for (int i = 0; i < SPIN_SIDE; i++)
        for (int j = 0; j < SPIN_SIDE; j++)
            // The barrier on k keeps every iteration: add, compare, branch.
            for (int k = 0; k < SPIN_SIDE; k++)
                donotoptimize(k);
    readcounters(evset, values);
    float t1 = gettime();

    printf("Total CPU cycles = %lld\n", values[0]);
    printf("Elapsed virtual seconds = %f\n", (double)(t1 - t0));
    printf("L3 total cache misses = %lld\n", values[1]);
    checkreport();
    PAPI_shutdown();
    return 0;
}
