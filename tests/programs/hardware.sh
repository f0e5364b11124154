#!/usr/bin/env bash
# The probes on real counters: papiprobes run -n 3 of all three programs,
# pinned as by default, against the real PAPI. Every run must complete and
# every judged figure be expected. Where Linux exposes no PMU, or PAPI
# cannot count the programs' events, there is nothing to measure: it says
# which, on a line starting "SKIP:".
#
#   hardware.sh BUILD_DIR counts     the real measurement
#   hardware.sh BUILD_DIR judging    the same judgement, of documents the
#                                    PAPI stand-in makes: it must pass good
#                                    runs and name every fault of bad ones
set -euo pipefail

build=$(cd "$1" && pwd)
check=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
programs=(colsweep spinprobe spinprobe-small)
runs=3

command -v jq >/dev/null || { echo "FAIL: jq is not installed (./scripts/deps.sh test)"; exit 1; }

# judge DOC STATUS: prints one line per fault of a run document and the
# runner's exit status; fails when there is any.
judge() {
  local faults
  faults=$(jq -r --argjson runs "$runs" --arg programs "${programs[*]}" '
    (if .simulated != false then "the figures are simulated, not measured" else empty end),
    ([.programs[].program] | join(" ") | if . != $programs then "programs run: \(.), not \($programs)" else empty end),
    (.programs[] | .program as $p |
      (if .runs_completed != $runs then "\($p): \(.runs_completed) of \($runs) runs" else empty end),
      (if .failure != null then "\($p): failed on run \(.failure.run): \(.failure.message)" else empty end),
      (.derived | to_entries[] | select(.value.verdict != "expected" and .value.verdict != "unjudged")
        | "\($p): \(.key) median \(.value.median) is \(.value.verdict) (\(.value.low) to \(.value.high))"))
  ' "$1" 2>&1) || faults="not a run document: $faults"
  [ "$2" -eq 0 ] || faults+=${faults:+$'\n'}"papiprobes run exited with status $2"
  [ -z "$faults" ] && return 0
  echo "$faults"
  return 1
}

case "$check" in
  counts)
    if ! compgen -G '/sys/bus/event_source/devices/cpu*' >/dev/null; then
      echo "SKIP: Linux exposes no PMU here (nothing under /sys/bus/event_source/devices/cpu*), so there are no counters to measure with."
      exit 0
    fi
    cannot=()
    for p in "${programs[@]}"; do
      offer=$("$build/tests/papioffer" "$p") || { echo "FAIL: papioffer $p failed"; exit 1; }
      expect=$(sed -n 's/^expect //p' <<<"$offer")
      [ "$expect" = report ] || cannot+=("$p: $expect")
    done
    if [ ${#cannot[@]} -gt 0 ]; then
      reasons=$(printf '%s; ' "${cannot[@]}")
      echo "SKIP: PAPI cannot count the programs' events here (${reasons%; })."
      exit 0
    fi
    status=0
    "$build/papiprobes" run -n "$runs" -f json >"$tmp/doc.json" || status=$?
    # What was measured, then what is wrong with it.
    jq -r '.programs[] | .program as $p | .derived | to_entries[]
           | "\($p) \(.key) \(.value.median) \(.value.verdict)"' "$tmp/doc.json" 2>/dev/null || true
    if faults=$(judge "$tmp/doc.json" "$status"); then
      echo "ok: counts"
    else
      sed 's/^/FAIL: /' <<<"$faults"
      exit 1
    fi
    ;;
  judging)
    # Nine processes in the runner's order: colsweep's three runs, then
    # spinprobe's, then spinprobe-small's; each count gives a figure in the
    # middle of its range (one cycle per iteration at 1 GHz).
    good=(PAPISTUB_PERRUN_COUNTS='20971520,4|20971520,4|20971520,4|1000000000,10|1000000000,10|1000000000,10|1000000,0'
          PAPISTUB_PERRUN_CLOCK='1000000,1500000|1000000,1500000|1000000,1500000|0,1000000|0,1000000|0,1000000|0,1000')
    standin() {
      local name=$1 status=0
      shift
      rm -f "$tmp/runs"
      # The loops run for real: a limit far above their seconds on a busy
      # machine, as the judging, not the speed, is under test.
      env LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_RUNFILE="$tmp/runs" "$@" \
        "$build/papiprobes" run -n "$runs" -t 600 -f json >"$tmp/$name.json" || status=$?
      judge "$tmp/$name.json" "$status" >"$tmp/$name.faults" || true
    }
    fail=0
    standin good "${good[@]}"
    [ ! -s "$tmp/good.faults" ] || { echo "FAIL: good runs judged faulty: $(cat "$tmp/good.faults")"; fail=1; }
    standin failed "${good[@]}" PAPISTUB_PERRUN_START='0|0|0|0|-7|0'
    standin outside "${good[@]}" PAPISTUB_PERRUN_COUNTS='20971520,4|20971520,4|20971520,4|1000000000,10|1000000000,10|1000000000,10|5000000,0'
    jq '.simulated = true' "$tmp/good.json" >"$tmp/simulated.json"
    judge "$tmp/simulated.json" 0 >"$tmp/simulated.faults" || true
    jq 'del(.programs[2])' "$tmp/good.json" >"$tmp/short.json"
    judge "$tmp/short.json" 0 >"$tmp/short.faults" || true
    echo 'not json' >"$tmp/garbage.json"
    judge "$tmp/garbage.json" 0 >"$tmp/garbage.faults" || true
    while IFS='|' read -r name want; do
      grep -qxF -- "$want" "$tmp/$name.faults" ||
        { echo "FAIL: $name: no fault \"$want\" among: $(cat "$tmp/$name.faults")"; fail=1; }
    done <<'EOF'
failed|spinprobe: 1 of 3 runs
failed|spinprobe: failed on run 2: PAPI failed to start counters: Event does not exist
failed|papiprobes run exited with status 1
outside|spinprobe-small: cycles_per_iteration median 5 is outside (0.45 to 3)
outside|papiprobes run exited with status 4
simulated|the figures are simulated, not measured
short|programs run: colsweep spinprobe, not colsweep spinprobe spinprobe-small
EOF
    grep -q '^not a run document' "$tmp/garbage.faults" || { echo "FAIL: a document that is no JSON passes"; fail=1; }
    [ $fail -eq 0 ] && echo "ok: judging"
    exit $fail
    ;;
  *) echo "hardware.sh: unknown check $check" >&2; exit 2 ;;
esac
