#!/usr/bin/env bash
# Builds the programs and the runner, then runs them through it:
#   ./scripts/run.sh [papiprobes run options and programs]
# The arguments go to papiprobes run as they are, and its output is this
# script's standard output. Where Linux exposes no PMU and the programs
# fail, the same arguments run again under the cache simulator, whose
# output goes to standard error with everything else this script says, so
# that standard output stays the one document asked for.
#
# RUNSH_BUILD_DIR: the build folder (build by default); RUNSH_EVENT_SOURCES:
# the folder of perf's event sources (a test's stand-in for the machine's).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
builddir=${RUNSH_BUILD_DIR:-build}
sources=${RUNSH_EVENT_SOURCES:-/sys/bus/event_source/devices}

say() { echo "run.sh: $*" >&2; }

say "checking the packages the build needs (scripts/deps.sh build)"
./scripts/deps.sh build >&2 || exit 1
# A folder configured before (by test.sh, say) keeps its settings.
if [ ! -f "$builddir/CMakeCache.txt" ]; then
  say "configuring $builddir/ (cmake)"
  cmake -S . -B "$builddir" -DBUILD_TESTING=OFF >/dev/null || exit 1
fi
say "building the programs, papiprobes and the simulator's PAPI in $builddir/ (a first build takes a while)"
cmake --build "$builddir" --target colsweep spinprobe spinprobe-small papiprobes papisim -j "$(nproc)" >/dev/null ||
  exit 1

"$builddir/papiprobes" run "$@"
status=$?

# simulable: whether the simulator can give what the arguments ask for: not
# when they ask for help or a simulation already, nor into an -o FILE that
# the run's own output took.
simulable() {
  local a
  for a; do
    case "$a" in
      -h|--help|--simulate) return 1 ;;
      -o*|--output|--output=*) say "-o names the output's file, so the simulation is left out:" \
        "papiprobes run --simulate with another -o FILE gives it"; return 1 ;;
    esac
  done
}

if [ "$status" -eq 1 ] && ! ls -d "$sources"/cpu* >/dev/null 2>&1 && simulable "$@"; then
  say "no PMU (nothing under $sources/cpu*): the same programs in callgrind's cache simulator follow."
  say "These figures are simulated, not measured, for the cache geometry they name (the machine's, as valgrind takes it)."
  "$builddir/papiprobes" run --simulate "$@" >&2
fi
exit "$status"
