// Reference for the spin probe's CPU time: the same 10^9 iterations in the
// fewest instructions a counted loop can take, decrement and branch.
// Built only by scripts/bench.sh.
int main()
{
    long n = 1000000000;
    // Aligned so the fused dec-and-branch never crosses a 32-byte boundary.
    asm volatile(".p2align 5\n1:\n\tdec %0\n\tjnz 1b" : "+r"(n));
    return 0;
}
