#!/usr/bin/env bash
# Prints what the counting windows hold (instructions, loads, stores,
# simulated cache misses, all deterministic under callgrind) and the spin
# probe's CPU time against a reference loop of the fewest instructions.
#
# Then the cost of probing every CPU: papiprobes run -c each as the health
# check runs it (3 runs of colsweep and spinprobe-small) through the PAPI
# stand-in on a fake node of 16 cores in 2 cache domains, against one unit,
# and from the cost per unit the time on a node of 128 hardware threads;
# and the health check with its defaults (PROBES_CPUS=each) on that node,
# before a scontrol of the bench's own that shows it idle.
#
#   ./scripts/bench.sh [RUNS]    RUNS timed runs of each program (default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}

./scripts/deps.sh test
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
g++ -O2 -o build/spinref scripts/spinref.cpp

figures=$(./scripts/window.sh build spin; ./scripts/window.sh build sweep)
figure() { awk -v k="$1" '$1 == k { print $2 }' <<<"$figures"; }
elements=$(figure sweep_elements)
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# CPU time (user + system) of one whole process, in seconds.
cputime() {
  local TIMEFORMAT='%3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%.3f\n", $1 + $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Alternate the two so each pair sees about the same load on a shared
# machine, and quote the median of the pairs' ratios. The probe runs
# through the PAPI stand-in so it reaches its loop without a PMU.
probe=() ref=() ratios=()
for _ in $(seq "$runs"); do
  p=$(cputime env LD_PRELOAD="$PWD/build/tests/libpapistub.so" build/spinprobe)
  r=$(cputime build/spinref)
  probe+=("$p") ref+=("$r") ratios+=("$(awk -v a="$p" -v b="$r" 'BEGIN { printf "%.6f", a / b }')")
done
probe_med=$(printf '%s\n' "${probe[@]}" | median)
ref_med=$(printf '%s\n' "${ref[@]}" | median)
ratio_med=$(printf '%s\n' "${ratios[@]}" | median)

row() { printf '| %-40s | %9s | %-7s | %s |\n' "$@"; }
row "figure" "measured" "bound" "what it means"
row "----------------------------------------" "---------" "-------" "---"
row "spin instructions per iteration" "$(per "$(figure spin_instructions)" "$(figure spin_iterations)")" "<= 3.05" \
  "add, compare, branch; the middle and outer loops add 0.04"
row "sweep instructions per element" "$(per "$(figure sweep_instructions)" "$elements")" "<= 8" \
  "row pointer, load, copy, multiply, add, store, 1/8 of the loop"
row "simulated L1 read misses per element" "$(per "$(figure sweep_l1_read_misses)" "$elements")" ">= 0.95" \
  "column order over separate rows; row order gives about 0.125"
row "stores per element in the window" "$(per "$(figure sweep_writes)" "$elements")" "= 1" \
  "one store per element, the fill stays outside"
row "spinprobe CPU s / reference loop CPU s" "$(per "$ratio_med" 1)" "~ 1" \
  "median of $runs paired runs; medians ${probe_med} s and ${ref_med} s"

# Wall seconds of one papiprobes run on the fake topology, CPUs as -c has them.
# lstopo writes no file that is there already: a folder of our own.
tmp=$(mktemp -d /tmp/benchtopology.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
topology=$tmp/topology.xml
lstopo-no-graphics --input 'pack:2 l3:1 core:8 pu:1' --of xml "$topology" 2>/dev/null
wall() {
  local start end
  start=$(date +%s.%N)
  env HWLOC_XMLFILE="$topology" HWLOC_THISSYSTEM=1 LD_PRELOAD="$PWD/build/tests/libpapistub.so" \
    PAPISTUB_COUNTS=20971520,4 PAPISTUB_CLOCK=0,500 build/papiprobes run -n 3 -c "$1" -f json \
    colsweep spinprobe-small >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
one=() each=()
for _ in $(seq "$runs"); do
  one+=("$(wall 0-0)") each+=("$(wall each)")
done
one_med=$(printf '%s\n' "${one[@]}" | median)
each_med=$(printf '%s\n' "${each[@]}" | median)
# 16 spin units and 2 sweep units against 1 and 1, 3 runs each: what one
# more unit's run costs, with these units side by side.
perunit=$(awk -v a="$one_med" -v b="$each_med" 'BEGIN { printf "%.4f", (b - a) / (3 * (15 + 1)) }')
# 128 cores (no SMT, the most spin units) in 16 cache domains.
node128=$(awk -v a="$one_med" -v u="$perunit" 'BEGIN { printf "%.2f", a + u * 3 * (127 + 15) }')
row "run -c each, 16 cores, 2 domains: s" "$each_med" "" "median of $runs; 3 runs of colsweep and spinprobe-small"
row "the same on one unit (-c 0-0): s" "$one_med" "" "median of $runs"
row "one more unit's run: s" "$perunit" "" "the difference over 3 x (15 + 1) more unit runs"
row "run -c each, 128 threads (estimate): s" "$node128" "< 30" "one unit + 3 x (127 + 15) unit runs at that cost"

# The health check as slurmd runs it, its defaults but for the runner, on
# the same fake node, sound figures: the sweep's 2 units x 3 runs first.
mkdir "$tmp/bin"
printf '#!/bin/sh\n[ "$1 $2" = "show node" ] && echo "   State=IDLE"\nexit 0\n' >"$tmp/bin/scontrol"
chmod 755 "$tmp/bin/scontrol"
printf 'PROBES_PAPIPROBES=%s\n' "$PWD/build/papiprobes" >"$tmp/healthcheck.conf"
chmod 644 "$tmp/healthcheck.conf"
checkwall() {
  local start end
  rm -f "$tmp/runs"
  start=$(date +%s.%N)
  env -i PATH="$tmp/bin:/usr/bin:/bin" SLURMD_NODENAME=n1 PROBES_HEALTHCHECK_CONF="$tmp/healthcheck.conf" \
    PROBES_HEALTHCHECK_LOCK="$tmp/lock" HWLOC_XMLFILE="$topology" HWLOC_THISSYSTEM=1 \
    LD_PRELOAD="$PWD/build/tests/libpapistub.so" PAPISTUB_RUNFILE="$tmp/runs" \
    PAPISTUB_PERRUN_COUNTS="$(printf '20971520,4|%.0s' 1 2 3 4 5 6)1000000,10" \
    PAPISTUB_PERRUN_CLOCK="$(printf '1000000,1500000|%.0s' 1 2 3 4 5 6)0,500" \
    cluster/papiprobes-healthcheck >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
check=()
for _ in $(seq "$runs"); do check+=("$(checkwall)"); done
check_med=$(printf '%s\n' "${check[@]}" | median)
check128=$(awk -v a="$check_med" -v u="$perunit" 'BEGIN { printf "%.2f", a + u * 3 * ((128 - 16) + (16 - 2)) }')
row "health check, 16 cores, 2 domains: s" "$check_med" "< 30" "median of $runs; its defaults, PROBES_CPUS=each"
row "health check, 128 threads (estimate): s" "$check128" "< 30" "that + 3 x (112 + 14) more unit runs at that cost"
