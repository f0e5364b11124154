#!/usr/bin/env bash
# Builds the programs and runs each once, showing its report or its
# failure, with a hint when counting could not start.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh build || exit 1
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null || exit 1
cmake --build build --target colsweep spinprobe spinprobe-small -j "$(nproc)" >/dev/null || exit 1

# Why counting may fail on this machine, in one line.
hint() {
  local paranoid
  paranoid=$(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null || echo unknown)
  if ! ls -d /sys/bus/event_source/devices/cpu* >/dev/null 2>&1; then
    echo "hint: Linux exposes no hardware PMU here (no cpu entry under /sys/bus/event_source/devices); virtual machines often expose none, so no hardware event can be counted."
  elif [ "$(id -u)" -ne 0 ] && [ "$paranoid" != unknown ] && [ "$paranoid" -gt 2 ]; then
    echo "hint: kernel.perf_event_paranoid is $paranoid; counting one's own process needs 2 or less (sudo sysctl kernel.perf_event_paranoid=2)."
  else
    echo "hint: the PMU is there but PAPI could not count these events; papi_avail lists what this processor offers."
  fi
}

status=0
for prog in colsweep spinprobe spinprobe-small; do
  echo "== $prog"
  if ! "build/$prog"; then
    status=1
    hint
  fi
done
exit $status
