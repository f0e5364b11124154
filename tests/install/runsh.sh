#!/usr/bin/env bash
# scripts/run.sh as the README's quick start uses it: its arguments reach
# papiprobes run as they are, standard output holds the one document they
# ask for, and everything else (its steps, the no-PMU simulation) goes to
# standard error. It builds into this build folder, where everything it
# builds is already built, and reads a stand-in for perf's event sources,
# so both of the machine's cases (a PMU or none) are tried on any machine.
#
#   runsh.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/nopmu" "$tmp/pmu/cpu"

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# runsh SOURCES ARG...: run.sh with that stand-in; its output in $tmp/out
# and $tmp/err, its status in $status.
runsh() {
  local sources=$1
  shift
  RUNSH_BUILD_DIR=$build RUNSH_EVENT_SOURCES=$tmp/$sources timeout 300 "$src/scripts/run.sh" "$@" \
    >"$tmp/out" 2>"$tmp/err"
  status=$?
}

# json FILE EXPR: python's verdict on FILE as exactly one JSON document,
# with EXPR (over the document d) true.
json() {
  python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2"
}

# The steps are said on standard error, one line each, and never on
# standard output.
steps() {
  grep -q '^run\.sh: checking the packages' "$tmp/err" && grep -q '^run\.sh: building ' "$tmp/err" ||
    bad "$1: no step lines on standard error: $(head -5 "$tmp/err")"
  ! grep -q 'run\.sh:' "$tmp/out" || bad "$1: step lines on standard output"
}

# The README's pipe: one JSON document of the one program, run once.
runsh nopmu -n 1 -f json spinprobe-small
steps "json without a PMU"
python3 -m json.tool <"$tmp/out" >/dev/null || bad "-f json: standard output is no single JSON document: $(head -c 300 "$tmp/out")"
json "$tmp/out" '[p["program"] for p in d["programs"]] == ["spinprobe-small"] and d["programs"][0]["runs_requested"] == 1 and not d["simulated"]' ||
  bad "-f json -n 1 spinprobe-small: not that run's document: $(head -c 300 "$tmp/out")"
case $status in
  1)
    # The programs failed: the same arguments, simulated, in the same
    # format, on standard error after a line that says so.
    grep -q '^run\.sh: no PMU' "$tmp/err" || bad "no line saying the figures are simulated: $(cat "$tmp/err")"
    sed -n '/^{/,$p' "$tmp/err" >"$tmp/simulated"
    json "$tmp/simulated" '[p["program"] for p in d["programs"]] == ["spinprobe-small"] and d["simulated"] and d["programs"][0]["runs_completed"] == 1' ||
      bad "no simulated JSON document of spinprobe-small on standard error: $(cat "$tmp/err")" ;;
  0) ! grep -q '^run\.sh: no PMU' "$tmp/err" || bad "simulated after runs that counted" ;;
  *) bad "run.sh -n 1 -f json spinprobe-small: status $status: $(cat "$tmp/err")" ;;
esac

# CSV, unpinned: the arguments as given, for the run and for the simulation
# (the rows end in CR LF, as RFC 4180 has them).
runsh nopmu -n 1 -c none -f csv spinprobe-small
tr -d '\r' <"$tmp/out" >"$tmp/out.csv"
tr -d '\r' <"$tmp/err" >"$tmp/err.csv"
head -1 "$tmp/out.csv" | grep -qx 'host,program,run,figure,value,verdict' || bad "-f csv: standard output: $(head -3 "$tmp/out")"
! grep -v '^host,' "$tmp/out.csv" | grep -qv '^[^,]*,spinprobe-small,1,' ||
  bad "-f csv -n 1 spinprobe-small gave other rows: $(cat "$tmp/out")"
if [ "$status" -eq 1 ]; then
  grep -qx 'host,program,run,figure,value,verdict' "$tmp/err.csv" &&
    grep -q '^[^,]*,spinprobe-small,1,instructions,3040431,[a-z]*$' "$tmp/err.csv" ||
    bad "-f csv: the simulation is not in CSV on standard error: $(cat "$tmp/err")"
  ! grep -q '^[^,]*,colsweep,' "$tmp/err.csv" || bad "a program not asked for was simulated"
fi

# With a PMU the programs' failure is theirs: nothing simulated.
runsh pmu -n 1 -f json spinprobe-small
python3 -m json.tool <"$tmp/out" >/dev/null || bad "with a PMU: standard output is no single JSON document"
! grep -q '^run\.sh: no PMU' "$tmp/err" && ! grep -q '"simulated": true' "$tmp/err" ||
  bad "simulated where the event sources name a PMU: $(cat "$tmp/err")"

# -o FILE: the file is the run's, and the simulation is left out, saying so.
runsh nopmu -n 1 -f json -o "$tmp/doc.json" spinprobe-small
[ ! -s "$tmp/out" ] || bad "-o FILE: standard output: $(cat "$tmp/out")"
json "$tmp/doc.json" 'not d["simulated"]' || bad "-o FILE: the file is not the run's document"
[ "$status" -ne 1 ] || grep -q '^run\.sh: -o names the output' "$tmp/err" ||
  bad "-o FILE: no word of the simulation left out: $(cat "$tmp/err")"

# --help goes to papiprobes run and is all there is.
runsh nopmu --help
[ "$status" -eq 0 ] && grep -q 'papiprobes run' "$tmp/out" && ! grep -q 'no PMU' "$tmp/err" ||
  bad "--help: status $status, output: $(head -3 "$tmp/out"), error: $(cat "$tmp/err")"

[ $fail -eq 0 ] && echo "ok: run.sh passes its arguments on and keeps standard output for the document"
exit $fail
