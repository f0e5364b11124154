#!/usr/bin/env bash
# Measures what disabling PAPI's other components saves on the way in:
# times whole runs of a program against the real PAPI library, as built,
# and with its PAPI_disable_component calls made to do nothing (a preloaded
# shim), interleaved, and prints the median of each and their difference.
# Without a PMU every run ends at the start of counting, so a run is all
# start-up.
#
#   scripts/startup.sh [BUILD_DIR [PROGRAM [RUNS]]]
#
# Defaults: build, spinprobe-small (the least work besides start-up), 101.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
prog=$build/${2:-spinprobe-small}
runs=${3:-101}
[ -x "$prog" ] || { echo "startup.sh: no program at $prog (build first)" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "startup.sh: RUNS must be a positive number" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The shim answers every disable with PAPI_OK and leaves the component on.
echo 'extern "C" int PAPI_disable_component(int) { return 0; }' >"$tmp/keepall.cpp"
g++ -O2 -shared -fPIC -o "$tmp/keepall.so" "$tmp/keepall.cpp"

# elapsed [ENV...]: microseconds of one whole run of prog.
elapsed() {
  local s e
  s=${EPOCHREALTIME/./}
  env "$@" "$prog" >/dev/null 2>&1 || true
  e=${EPOCHREALTIME/./}
  echo $((e - s))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for ((i = 0; i < runs; i++)); do
  elapsed >>"$tmp/disabled"
  elapsed LD_PRELOAD="$tmp/keepall.so" >>"$tmp/all"
done
d=$(median <"$tmp/disabled")
a=$(median <"$tmp/all")
echo "$(basename "$prog"), median of $runs whole runs each:"
echo "  other components disabled: $d us"
echo "  all components started:    $a us"
echo "  saved:                     $((a - d)) us"
