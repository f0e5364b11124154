// colsweep: counts level-1 and level-3 data-cache misses across PASSES
// column-order sweeps of a matrix whose rows are allocated one by one, so
// that consecutive accesses land in different blocks of memory.
#include "harness.h"

#include <papi.h>

#include <cstdio>
#include <cstdlib>

// Rows of the matrix: entries of the row table and bound of the inner loops.
const int ROWS = 1024;
// Doubles per row (8192 bytes): bound of the outer (column) loops.
const int COLS = 1024;
// Sweeps over the whole matrix inside the counting window.
const int PASSES = 20;

// Software operation count: one multiply and one add per element per pass.
const double FLOPS = 2.0 * PASSES * ROWS * COLS;
// The same count in millions, for the rate line.
const float MFLOPS = (float)(FLOPS / 1.0e6);

// Row table. Each row is a separate block; every access goes through here.
double *ad[ROWS];

int main()
{
    int events[NEVENTS] = {PAPI_L1_DCM, PAPI_L3_DCM};
    long long values[NEVENTS];
    int evset;

    checkcounters();

    for (int r = 0; r < ROWS; r++) {
        ad[r] = (double *)malloc(COLS * sizeof(double));
        if (ad[r] == NULL)
            failwith("malloc failed\n");
    }

    // Fill in the same column order as the sweeps, outside the window.
    for (int c = 0; c < COLS; c++)
        for (int r = 0; r < ROWS; r++)
            ad[r][c] = 1.0 / 3.0;

    float t0 = gettime();
    startcounters(events, &evset);
    // Nothing from before the start may sink into the window.
    clobbermemory();
    for (int p = 0; p < PASSES; p++)
        for (int c = 0; c < COLS; c++)
            // Unrolling only spreads the loop overhead: each element is
            // still loaded, multiplied, added and stored one at a time.
#pragma GCC unroll 8
            for (int r = 0; r < ROWS; r++) {
                double x = ad[r][c];
                ad[r][c] = x * 3.0 + x;
            }
    // Every store of the passes is done before the counters are read.
    clobbermemory();
    readcounters(evset, values);
    float t1 = gettime();

    printf("Total software flops = %f\n", FLOPS);
    printf("L3 data cache misses = %lld\n", values[1]);
    printf("MFlop/s = %f\n", (double)(MFLOPS / (t1 - t0)));
    printf("L1 data cache misses = %lld\n", values[0]);
    checkreport();
    return 0;
}
