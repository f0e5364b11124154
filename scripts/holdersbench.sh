#!/usr/bin/env bash
# The cost of naming what holds the counters: papiprobes' scan of the NMI
# watchdog and of every /proc/PID/fd for perf events (run -> hint of a
# counters_busy failure; papiprobes check), on this machine's processes
# plus a node's worth of the bench's own: 128 (one per hardware thread of
# a large node) and 1000 processes, 16 and 256 files open each, 8 of them
# holding a perf event (a software one, which needs no PMU). A benchmark,
# not a test: the figures depend on the machine and its load. Run as root
# to see every process, as the health check does.
#
#   ./scripts/holdersbench.sh [SCANS]    SCANS timed scans each (default 21)
set -euo pipefail
cd "$(dirname "$0")/.."
scans=${1:-21}
mkdir -p build
g++ -std=c++17 -O2 -Wall -Wextra -Irunner -o build/holdersbench scripts/holdersbench.cpp runner/machine/holders.cpp
for procs in 128 1000; do
  for fds in 16 256; do
    build/holdersbench "$procs" "$fds" 8 "$scans"
  done
done
