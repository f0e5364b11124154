#!/usr/bin/env bash
# Measures what the counting windows hold, without a PMU: runs the programs
# under callgrind with the PAPI stand-in, which switches collection on at the
# end of a successful start and off at the beginning of the read.
#
#   window.sh BUILD_DIR spin    window instructions of spinprobe-small, and
#                               its innermost iterations
#   window.sh BUILD_DIR sweep   window instructions, data reads, data writes
#                               and simulated L1 data read misses of colsweep,
#                               and the element accesses of its passes
#
# Prints "name value" lines of raw counts; the iteration and element counts
# are what the figures are taken per. Deterministic: callgrind counts
# instructions and simulates a fixed cache instead of timing anything.
set -euo pipefail

build=$(cd "${1:?usage: window.sh BUILD_DIR spin|sweep}" && pwd)
what=${2:?usage: window.sh BUILD_DIR spin|sweep}
stub="$build/tests/libpapistub.so"
[ -f "$stub" ] || { echo "window.sh: no stand-in at $stub (build the tests first)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Runs prog under callgrind with extra options; prints the "events:" and
# "summary:" lines of its profile.
profile() {
  local prog=$1
  shift
  LD_PRELOAD="$stub" valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$out/cg" "$@" "$build/$prog" >"$out/stdout" 2>"$out/stderr" ||
    { echo "window.sh: $prog failed under callgrind:" >&2; cat "$out/stderr" >&2; exit 1; }
  grep -E '^(events|summary):' "$out/cg"
}

# Picks named events out of a profile; callgrind leaves trailing zeros out.
pick() {
  awk -v want="$*" '
    /^events:/ { for (i = 2; i <= NF; i++) col[$i] = i }
    /^summary:/ { n = split(want, w, " ")
                  for (i = 1; i <= n; i++) { v = (col[w[i]] <= NF) ? $col[w[i]] : 0; print w[i], v + 0 } }'
}

case "$what" in
  spin)
    echo "spin_iterations 1000000"   # 100 cubed
    profile spinprobe-small | pick Ir | sed 's/^Ir/spin_instructions/'
    ;;
  sweep)
    echo "sweep_elements 20971520"   # 20 passes over 1024 x 1024
    profile colsweep --cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=33554432,16,64 |
      pick Ir Dr Dw D1mr |
      sed -e 's/^Ir/sweep_instructions/' -e 's/^Dr/sweep_reads/' \
          -e 's/^Dw/sweep_writes/' -e 's/^D1mr/sweep_l1_read_misses/'
    ;;
  *) echo "window.sh: unknown measurement $what" >&2; exit 2 ;;
esac
