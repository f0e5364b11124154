#!/usr/bin/env bash
# Runs the batch script through a private single-node Slurm (slurmlib.sh).
# Every daemon is stopped by the PID started here, on every way out.
#
#   cluster.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=SCRIPTDIR/../support/slurmlib.sh
. "$(dirname "$0")/../support/slurmlib.sh"
needslurm probeslurm sbatch scancel jq
sbatchlog=
submits=0
# A job still running would leave its slurmstepd behind the daemons.
beforestop() {
  local job
  job=$([ -n "$sbatchlog" ] && sed -n 's/^Submitted batch job \([0-9]*\).*/\1/p' "$sbatchlog")
  [ -n "$job" ] && timeout 10 scancel "$job" 2>/dev/null
}
startslurm
mkdir -p "$tmp/submit"

# Submits the batch script (script, the source tree's by default) from
# the submit folder with the folders of path first on PATH (the build
# tree, for the source tree's script, which runs the papiprobes on PATH)
# and the PAPI stand-in preloaded, the settings given as NAME=value, and
# waits for the job. Sets job and status.
script=$src/cluster/papiprobes.sbatch
path=$build:
submit() {
  submits=$((submits + 1))
  sbatchlog=$tmp/sbatch.$submits
  # env and then timeout exec in place: the PID kept is the one to stop.
  env -C "$tmp/submit" PATH="$path$PATH" LD_PRELOAD="$build/tests/libpapistub.so" "$@" \
    timeout 240 sbatch --wait --time=4 "$script" >"$sbatchlog" 2>&1 &
  pids+=($!)
  status=0
  wait "${pids[-1]}" || status=$?
  # Waited for, its PID may be another process's by the time the daemons stop.
  unset 'pids[-1]'
  job=$(sed -n 's/^Submitted batch job \([0-9]*\).*/\1/p' "$sbatchlog")
  [ -n "$job" ] || fail "sbatch submitted nothing: $(cat "$sbatchlog")"
  sbatchlog=
  joblog=$tmp/submit/slurm-$job.out
  [ -f "$joblog" ] || fail "job $job left no log"
}

# A sound run: the defaults for programs and folder, two runs each, every
# derived figure inside the model's range (one level-1 miss per element,
# half a cycle per iteration at 1 GHz): runs 0-1 are colsweep's, 2-3
# spinprobe's, 4-5 spinprobe-small's.
submit PROBES_RUNS=2 PAPISTUB_RUNFILE="$tmp/runfile" \
  PAPISTUB_PERRUN_COUNTS="20971520,1000|20971520,1000|500000000,1000|500000000,1000|500000,10" \
  PAPISTUB_PERRUN_CLOCK="0,250000|0,250000|0,500000|0,500000|0,500"
[ "$status" -eq 0 ] || fail "job $job ended with $status, not merge's 0:"$'\n'"$(cat "$joblog")"
out=$tmp/submit/papiprobes-$job
[ "$(cd "$out" && echo *.json)" = "$host.json" ] || fail "$out holds $(ls "$out"), not one $host.json"
jq -e --arg host "$host" '
  .tool == "papiprobes" and .host == $host and .simulated == false and (.pinned_cpu | type) == "number"
  and ([.programs[].program] == ["colsweep", "spinprobe", "spinprobe-small"])
  and all(.programs[]; .runs_requested == 2 and .runs_completed == 2 and .failure == null)
  and .programs[0].figures.l1_dcm.median == 20971520
  and .programs[0].derived.l1_dcm_per_element.median == 1
  and .programs[1].figures.seconds.median == 0.5
  and all(.programs[].derived[]; .verdict != "outside")' "$out/$host.json" >/dev/null ||
  fail "$host.json is not the node's run: $(cat "$out/$host.json")"
[ ! -s "$out/$host.err" ] || fail "the node wrote to standard error: $(cat "$out/$host.err")"
grep -qx 'Outliers: none' "$joblog" && grep -qx 'Outside the model: none' "$joblog" &&
  grep -qx 'Failures: none' "$joblog" &&
  grep -q '^  colsweep  *flops 41943040 (not judged: 1 host), l1_dcm 20971520 (not judged: 1 host),' "$joblog" &&
  grep -qx 'hosts 1, figures judged 0 of 19 (19 not judged: fewer than 3 hosts), outliers 0, hosts outside the model 0, failures 0' "$joblog" ||
  fail "the job's log has no merged table of the node:"$'\n'"$(cat "$joblog")"

# A node whose program fails: the job goes on to the merge and ends with
# merge's 4. The programs and the folder come from the settings; a document
# of another node left in that folder is no part of this job.
mkdir "$tmp/submit/failing"
jq '.host = "gone"' "$out/$host.json" >"$tmp/submit/failing/gone.json"
submit PROBES_RUNS=3 PROBES_PROGRAMS="colsweep" PROBES_OUT=failing PAPISTUB_START=-7
[ "$status" -eq 4 ] || fail "job $job ended with $status, not merge's 4:"$'\n'"$(cat "$joblog")"
out=$tmp/submit/failing
jq -e '[.programs[].program] == ["colsweep"] and .programs[0].runs_completed == 0
       and (.programs[0].failure.message | test("PAPI failed to start counters: Event does not exist"))' \
  "$out/$host.json" >/dev/null || fail "$host.json does not hold the failure: $(cat "$out/$host.json")"
grep -Eq "^  $host +colsweep +[a-z_]+ +PAPI failed to start counters: Event does not exist$" "$joblog" ||
  fail "the job's log does not list the failure:"$'\n'"$(cat "$joblog")"
# Where Linux shows no PMU, a start that fails is the machine's: unmeasured.
if compgen -G '/sys/bus/event_source/devices/cpu*' >/dev/null; then counted='failures 1'; else counted='failures 0, unmeasured 1'; fi
grep -qx "hosts 1, figures judged 0 of 0, outliers 0, hosts outside the model 0, $counted" "$joblog" ||
  fail "the job's log has no merged summary:"$'\n'"$(cat "$joblog")"

# The installed script runs its prefix's papiprobes, with none on PATH
# (sbatch runs a copy of it, far from the prefix).
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || fail "install: $(cat "$tmp/install.log")"
script=$tmp/prefix/share/papiprobes/papiprobes.sbatch path=
submit PROBES_RUNS=1 PROBES_PROGRAMS="spinprobe-small" PROBES_OUT=installed PAPISTUB_COUNTS=500000,10 PAPISTUB_CLOCK=0,500
[ "$status" -eq 0 ] || fail "the installed script's job ended with $status:"$'\n'"$(cat "$joblog")"
jq -e '[.programs[].program] == ["spinprobe-small"] and .programs[0].runs_completed == 1' \
  "$tmp/submit/installed/$host.json" >/dev/null || fail "the installed script's node ran no papiprobes: $(cat "$joblog")"

echo "ok: jobs ran on the private Slurm ($host, ports $ctlport and $dport)"
