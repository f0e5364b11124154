#!/usr/bin/env bash
# Runs the batch script through a private single-node Slurm: munged,
# slurmctld and slurmd of its own, with key, socket, ports, state, spool and
# logs in one temporary folder, so nothing of a system-wide Slurm or munge
# is used or touched. Every daemon is stopped by the PID started here, on
# every way out. The daemons talk over loopback addresses, so the test
# needs no name resolution for the host name, which containers and minimal
# images often lack; every client call is bounded, since one that cannot
# reach its daemon may wait for ever.
#
#   cluster.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
host=$(hostname -s)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the private Slurm needs root: slurmd runs as root to start jobs, and its daemons" \
       "run here with SlurmUser=root; this test runs as $(id -un)"
  exit 0
fi
PATH=$PATH:/usr/sbin:/sbin
for tool in munged mungekey slurmctld slurmd sbatch sinfo scancel jq; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found; scripts/deps.sh test installs it"; exit 1; }
done

tmp=$(mktemp -d /tmp/probeslurm.XXXXXX)
# munged refuses a socket below a folder that not everyone may search.
chmod 755 "$tmp"
pids=()
sbatchlog=

stopall() {
  set +e
  # A job still running would leave its slurmstepd behind the daemons.
  local job
  job=$([ -n "$sbatchlog" ] && sed -n 's/^Submitted batch job \([0-9]*\).*/\1/p' "$sbatchlog")
  [ -n "$job" ] && timeout 10 scancel "$job" 2>/dev/null
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do running "$pid" || break; sleep 0.2; done
    running "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap stopall EXIT
trap 'exit 1' INT TERM HUP

# Whether pid is still a live child; an exited one stays a zombie until
# it is waited for.
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

fail() {
  echo "FAIL: $*"
  for log in "$tmp"/log/*; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
  done
  exit 1
}

# A high TCP port nothing here has open; the two daemons need two.
freeport() {
  local p
  for _ in $(seq 200); do
    p=$((40000 + RANDOM % 20000))
    [ "$p" != "${1:-}" ] || continue
    grep -qi ":$(printf '%04X' "$p") " /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$p"; return; }
  done
  return 1
}

# Waits up to 30 s for a condition while the daemon pid lives. A check that
# asks a daemon bounds its own call.
await() {
  local pid=$1 what=$2 end=$((SECONDS + 30))
  shift 2
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" >/dev/null 2>&1 && return
    running "$pid" || fail "$what exited while starting"
    sleep 0.2
  done
  fail "$what not ready after 30 s"
}

mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/log" "$tmp/submit"
chmod 755 "$tmp/munge"

# munged with a key made for this test alone.
mungekey --create --keyfile="$tmp/munge/munge.key"
socket=$tmp/munge/munge.socket
munged --foreground --key-file="$tmp/munge/munge.key" --socket="$socket" \
  --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munged.seed" \
  --log-file="$tmp/log/munged.log" >"$tmp/log/munged.out" 2>&1 &
pids+=($!)
await "${pids[-1]}" munged test -S "$socket"

ctlport=$(freeport) || fail "no free port"
dport=$(freeport "$ctlport") || fail "no free port"
node=$(timeout 20 slurmd -C | head -n 1)
case "$node" in NodeName=*) ;; *) fail "slurmd -C gave no node line: $node" ;; esac
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=probetest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctlport
SlurmdPort=$dport
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
PlugStackConfig=$tmp/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=probes Nodes=$host Default=YES MaxTime=10 State=UP
EOF
: >"$tmp/plugstack.conf"

slurmctld -D -f "$SLURM_CONF" >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
await "${pids[-1]}" slurmctld timeout 5 scontrol ping
slurmd -D -f "$SLURM_CONF" >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
idle() { [ "$(timeout 5 sinfo -h -n "$host" -o %T)" = idle ]; }
await "${pids[-1]}" slurmd idle

# Submits the batch script from the submit folder with the build tree's
# papiprobes first on PATH and the PAPI stand-in preloaded, the settings
# given as NAME=value, and waits for the job. Sets job and status.
submit() {
  sbatchlog=$tmp/sbatch.$((${#pids[@]}))
  # env and then timeout exec in place: the PID kept is the one to stop.
  env -C "$tmp/submit" PATH="$build:$PATH" LD_PRELOAD="$build/tests/libpapistub.so" "$@" \
    timeout 240 sbatch --wait --time=4 "$src/cluster/papiprobes.sbatch" >"$sbatchlog" 2>&1 &
  pids+=($!)
  status=0
  wait "${pids[-1]}" || status=$?
  job=$(sed -n 's/^Submitted batch job \([0-9]*\).*/\1/p' "$sbatchlog")
  [ -n "$job" ] || fail "sbatch submitted nothing: $(cat "$sbatchlog")"
  sbatchlog=
  joblog=$tmp/submit/slurm-$job.out
  [ -f "$joblog" ] || fail "job $job left no log"
}

# A sound run: the defaults for programs and folder, two runs each.
submit PROBES_RUNS=2 PAPISTUB_COUNTS=20971520,1000 PAPISTUB_CLOCK=0,250000
[ "$status" -eq 0 ] || fail "job $job ended with $status, not merge's 0:"$'\n'"$(cat "$joblog")"
out=$tmp/submit/papiprobes-$job
[ "$(cd "$out" && echo *.json)" = "$host.json" ] || fail "$out holds $(ls "$out"), not one $host.json"
jq -e --arg host "$host" '
  .tool == "papiprobes" and .host == $host and .simulated == false and (.pinned_cpu | type) == "number"
  and ([.programs[].program] == ["colsweep", "spinprobe", "spinprobe-small"])
  and all(.programs[]; .runs_requested == 2 and .runs_completed == 2 and .failure == null)
  and .programs[0].figures.l1_dcm.median == 20971520
  and .programs[0].derived.l1_dcm_per_element.median == 1
  and .programs[1].figures.seconds.median == 0.25' "$out/$host.json" >/dev/null ||
  fail "$host.json is not the node's run: $(cat "$out/$host.json")"
[ ! -s "$out/$host.err" ] || fail "the node wrote to standard error: $(cat "$out/$host.err")"
grep -qx 'Outliers: none' "$joblog" && grep -qx 'Failures: none' "$joblog" &&
  grep -q '^  colsweep  *flops 41943040 (not judged: 1 host), l1_dcm 20971520 (not judged: 1 host),' "$joblog" &&
  grep -qx 'hosts 1, figures judged 0 of 19 (19 not judged: fewer than 3 hosts), outliers 0, failures 0' "$joblog" ||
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
grep -Eq "^  $host +colsweep +PAPI failed to start counters: Event does not exist$" "$joblog" ||
  fail "the job's log does not list the failure:"$'\n'"$(cat "$joblog")"
grep -qx 'hosts 1, figures judged 0 of 0, outliers 0, failures 1' "$joblog" ||
  fail "the job's log has no merged summary:"$'\n'"$(cat "$joblog")"

echo "ok: jobs ran on the private Slurm ($host, ports $ctlport and $dport)"
