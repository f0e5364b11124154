#!/usr/bin/env bash
# Builds the programs and the runner, then runs them through it:
#   ./scripts/run.sh [papiprobes run options and programs]
# The runner pins, repeats and judges the runs, and says why counting
# failed where it did. Where Linux exposes no PMU, the programs' own
# failures are followed by their counting windows in a cache simulator.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh build || exit 1
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null || exit 1
cmake --build build --target colsweep spinprobe spinprobe-small papiprobes papisim -j "$(nproc)" >/dev/null || exit 1

./build/papiprobes run "$@"
status=$?
if [ "$status" -eq 1 ] && ! ls -d /sys/bus/event_source/devices/cpu* >/dev/null 2>&1; then
  echo
  echo "== No PMU here: the same counting windows in callgrind's cache simulator. These figures are"
  echo "== simulated, not measured, for the cache geometry named below (this machine's, as valgrind takes it)."
  ./build/papiprobes run --simulate colsweep spinprobe-small
fi
exit "$status"
