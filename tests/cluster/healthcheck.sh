#!/usr/bin/env bash
# The health check's decisions, with the real papiprobes and the PAPI
# stand-in behind it and a scontrol of the test's own in front: the node's
# state and reason come from files, and every call is logged with each
# argument in brackets, so a reason that is not one argument shows; a
# logger of the test's own logs what would go to syslog.
# healthcheck-slurm.sh runs the same script under a real slurmd.
#
#   healthcheck.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
check=$src/cluster/papiprobes-healthcheck
tmp=$(mktemp -d /tmp/probeshealth.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0

mkdir "$tmp/bin"
cat >"$tmp/bin/scontrol" <<'EOF'
#!/bin/bash
# show node NAME: the next of show.1, show.2, ... (the last repeats); from
# call FAKE_DOWNFROM on, no answer. With FAKE_HOLD set, the first call
# waits (at most 60 s) for the file FAKE_HOLD to appear.
n=$(($(cat "$FAKE/shows" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE/shows"
{ printf 'scontrol'; printf ' [%s]' "$@"; echo; } >>"$FAKE/calls"
if [ -n "${FAKE_HOLD:-}" ] && [ "$n" = 1 ]; then
  for _ in $(seq 600); do [ -e "$FAKE_HOLD" ] && break; sleep 0.1; done
fi
if [ "$n" -ge "${FAKE_DOWNFROM:-1000}" ]; then
  echo "slurm_load_node error: Unable to contact slurm controller (connect failure)" >&2
  exit 1
fi
if [ "$1 $2" = "show node" ] && [ -f "$FAKE/stored" ]; then
  cat "$FAKE/stored"
elif [ "$1 $2" = "show node" ]; then
  [ -f "$FAKE/show.$n" ] || n=$(ls "$FAKE" | sed -n 's/^show\.//p' | sort -n | tail -n 1)
  cat "$FAKE/show.$n"
elif [ -n "${FAKE_STORE:-}" ] && [ "$1 $3" = "update State=DRAIN" ]; then
  reason=${4#Reason=}
  reason=${reason#\"}
  printf '   State=IDLE+DRAIN ThreadsPerCore=1\n   Reason=%s [root@2026-12-18T17:00:00]\n' "${reason%\"}" >"$FAKE/stored"
fi
exit 0
EOF
chmod 755 "$tmp/bin/scontrol"
cat >"$tmp/bin/logger" <<'EOF'
#!/bin/bash
{ printf 'logger'; printf ' [%s]' "$@"; echo; } >>"$FAKE/syslog"
EOF
chmod 755 "$tmp/bin/logger"

# scontrol's multi-line form of a node, with the parts the check reads.
shownode() {
  local state=$1 reason=${2:-}
  echo "NodeName=n1 Arch=x86_64 CoresPerSocket=1"
  echo "   CPUAlloc=0 CPUEfctv=16 CPUTot=16 CPULoad=0.10"
  echo "   State=$state ThreadsPerCore=1 TmpDisk=0 Weight=1 Owner=N/A MCS_label=N/A"
  echo "   Partitions=probes"
  [ -z "$reason" ] || echo "   Reason=$reason [root@2026-12-18T17:00:00]"
}

node=(SLURMD_NODENAME=n1)

# The stand-in's figures: sound ones for colsweep and spinprobe-small, one
# run each by default, and colsweep's level-1 misses too many.
SWEEP="20971520,4"
SPIN="1000000,10"
SOUND=(PAPISTUB_PERRUN_COUNTS="$SWEEP|$SPIN" PAPISTUB_PERRUN_CLOCK="1000000,1500000|0,500")
OUTSIDE=(PAPISTUB_PERRUN_COUNTS="62914560,4|$SPIN" PAPISTUB_PERRUN_CLOCK="1000000,1500000|0,500")

# Runs the check as slurmd does (only PATH and SLURMD_NODENAME, plus the
# settings' path, a lock of the case's own and the stand-in) in case
# folder $tmp/NAME, after show.* files are written there; NAME=value
# arguments add to or replace that environment. It starts in folder cwd
# (if set) and runs the script check names, with the arguments in array
# args; with pmu set, in a mount namespace where Linux shows a PMU. A
# case's settings that do not say otherwise resume after one sound check,
# today's way (with resumedefault set, the check's default), and keep
# their counts in the case's folder. Sets status,
# calls, err, out, syslog, probes.
args=()
# A command the check runs under, where a case sets it.
wrap=()
# Where Slurm cannot answer the check looks for slurmstepd in /proc: such
# cases run in a PID namespace of their own, where /proc shows only what
# the case starts, not the jobs of other Slurms on this machine.
privateproc=(unshare --pid --fork --kill-child --mount-proc)
"${privateproc[@]}" true 2>/dev/null || privateproc=()
# runwith ARG NAME ...: runcheck NAME ... with the check given ARG.
runwith() {
  args=("$1")
  shift
  runcheck "$@"
  args=()
}
runcheck() {
  local name=$1
  shift
  case=$tmp/$name
  mkdir -p "$case"
  # One run of each program, unpinned: these cases are about the check's
  # decisions, not the node's CPUs; PROBES_CPUS's own cases come last.
  [ -e "$case/conf" ] || printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$case/conf"
  if [ -f "$case/conf" ]; then
    grep -q '^PROBES_RESUME_AFTER=' "$case/conf" || [ -n "${resumedefault:-}" ] ||
      echo PROBES_RESUME_AFTER=1 >>"$case/conf"
    grep -q '^PROBES_STATE_DIR=' "$case/conf" || echo "PROBES_STATE_DIR=$case/state" >>"$case/conf"
  fi
  local shown=()
  [ -z "${pmu:-}" ] || shown=(unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none "$0" &&
    mkdir "$0/cpu" && exec "$@"' /sys/bus/event_source/devices)
  status=0
  # timeout first: env would look for it on the PATH given to the check.
  timeout 70 ${shown[@]+"${shown[@]}"} ${wrap[@]+"${wrap[@]}"} env -C "${cwd:-.}" -i PATH="$tmp/bin:/usr/bin:/bin" "${node[@]}" FAKE="$case" \
    PROBES_HEALTHCHECK_CONF="$case/conf" PROBES_HEALTHCHECK_LOCK="$case/lock" \
    LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_RUNFILE="$case/runs" "$@" \
    "$check" ${args[@]+"${args[@]}"} >"$case/out" 2>"$case/err" || status=$?
  calls=$(grep -v '^scontrol \[show\] \[node\] \[n1\]$' "$case/calls" 2>/dev/null || true)
  err=$(cat "$case/err")
  out=$(cat "$case/out")
  syslog=$(cat "$case/syslog" 2>/dev/null || true)
  probes=$(cat "$case/runs" 2>/dev/null || echo 0)
}

bad() {
  echo "FAIL: $case: $*"
  echo "  status $status, calls: ${calls:-none}, probes run: $probes, stderr: ${err:-none}"
  failures=$((failures + 1))
}

# expect NAME STATE REASON STUB UPDATE PROBES: the node in STATE with
# REASON, the stand-in set by the array named STUB; the one scontrol call
# beyond the two looks (or none), logged to syslog as well, and the number
# of probe processes. A case's settings may be written first.
expect() {
  local name=$1 state=$2 reason=$3 stub=$4 update=$5 want=$6 logged=
  mkdir -p "$tmp/$name"
  shownode "$state" "$reason" >"$tmp/$name/show.1"
  local -n settings=$stub
  runcheck "$name" "${settings[@]}"
  case $update in
    "$DRAIN [Reason="*) logged="logger [-t] [papiprobes] [--] [drained node n1: ${update#"$DRAIN [Reason="}" ;;
    "$RESUME") logged="logger [-t] [papiprobes] [--] [resumed node n1, drained for: $reason]" ;;
  esac
  [ "$status" -eq 0 ] && [ "$calls" = "$update" ] && [ "$probes" = "$want" ] && [ -z "$err" ] &&
    [ "$syslog" = "$logged" ] && [ -z "$out" ] ||
    bad "expected status 0, calls: ${update:-none}, probes run: $want, syslog: ${logged:-none}; got syslog:" \
      "${syslog:-none}, output: ${out:-none}"
}
DRAIN="scontrol [update] [NodeName=n1] [State=DRAIN]"
RESUME="scontrol [update] [NodeName=n1] [State=RESUME]"
L1="papiprobes: out colsweep l1_dcm_per_element median 3 outside 0.9 to 2.5"
# What papiprobes calls a failure to count here: where Linux exposes no
# PMU at all (as on this machine without one), a failure of its own kind.
if compgen -G '/sys/bus/event_source/devices/cpu*' >/dev/null; then nopmu= kind=fail; else nopmu=1 kind=nopmu; fi
COUNTFAIL="papiprobes: $kind colsweep: PAPI failed to start counters: Event does not exist"

expect idle.sound IDLE "" SOUND "" 2
expect idle.outside IDLE "" OUTSIDE "$DRAIN [Reason=$L1]" 2
# shellcheck disable=SC2034 # expect takes it by name
FAILED=(PAPISTUB_START=-7)
expect idle.failed IDLE "" FAILED "$DRAIN [Reason=$COUNTFAIL]" 2
# shellcheck disable=SC2034
CRASH=(PAPISTUB_SIGNAL=11)
expect idle.crash IDLE "" CRASH "$DRAIN [Reason=papiprobes: fail colsweep: killed by SIGSEGV]" 2

expect ours.sound IDLE+DRAIN "$L1" SOUND "$RESUME" 2
expect ours.down DOWN+DRAIN "papiprobes: fail spinprobe-small: killed by SIGSEGV" SOUND "$RESUME" 2
# A drain in the last release's words is the check's too.
expect ours.old IDLE+DRAIN "papiprobes: colsweep l1_dcm_per_element median 3 outside 0.9 to 2.5" SOUND "$RESUME" 2
expect ours.outside IDLE+DRAIN "papiprobes: fail spinprobe-small: x" OUTSIDE "$DRAIN [Reason=$L1]" 2
expect ours.same IDLE+DRAIN "$L1" OUTSIDE "" 2
expect admin.drain IDLE+DRAIN "maintenance" OUTSIDE "" 0
expect admin.down DOWN "Not responding" SOUND "" 0
expect admin.papiprobeslike IDLE+DRAIN "papiprobes maintenance" SOUND "" 0
expect admin.waspapiprobes IDLE+DRAIN "disk replaced, was papiprobes: colsweep failed" SOUND "" 0
for state in ALLOCATED MIXED MIXED+DRAIN ALLOCATED+DRAIN IDLE+COMPLETING; do
  expect "busy.$state" "$state" "$L1" OUTSIDE "" 0
done
# Each mark Slurm puts after a state (DOWN* for a node not responding,
# older scontrol's too): the state is still the one before it.
for mark in '*' '~' '#' '!' '%' '$' '@' '^' '-'; do
  expect "marked.down$mark" "DOWN$mark" "Not responding" OUTSIDE "" 0
  expect "marked.mixed$mark" "MIXED$mark" "$L1" OUTSIDE "" 0
  expect "marked.ours$mark" "IDLE$mark+DRAIN" "$L1" SOUND "$RESUME" 2
done
expect marked.admin "DOWN*+DRAIN" "maintenance" OUTSIDE "" 0

# A site without counters: with PROBES_NO_PMU=skip only a failure to
# count where Linux exposes no PMU at all passes; any other fault drains.
noskip() {
  mkdir -p "$tmp/$1"
  printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_NO_PMU=skip\n' "$build/papiprobes" >"$tmp/$1/conf"
}
skipped="$DRAIN [Reason=$COUNTFAIL]" resumed=$skipped
[ -z "$nopmu" ] || skipped="" resumed=$RESUME
noskip nopmu.skip
echo "PROBES_PROM=$tmp/nopmu.skip/papiprobes.prom" >>"$tmp/nopmu.skip/conf"
expect nopmu.skip IDLE "" FAILED "$skipped" 2
# The metrics still say why the node could not count.
grep -qx 'papiprobes_failed{program="colsweep"} 1' "$tmp/nopmu.skip/papiprobes.prom" &&
  { [ -z "$nopmu" ] ||
    grep -qx 'papiprobes_failure_reason{program="colsweep",reason="no_pmu"} 1' "$tmp/nopmu.skip/papiprobes.prom"; } ||
  bad "the metrics do not hold the failure and its reason"
# Unmeasured where no PMU is and the site says so; else measured.
grep -qx "papiprobes_healthcheck_unmeasured ${nopmu:-0}" "$tmp/nopmu.skip/papiprobes.prom" ||
  bad "the metrics do not say unmeasured ${nopmu:-0}: $(grep healthcheck "$tmp/nopmu.skip/papiprobes.prom")"
noskip nopmu.skip.ours
expect nopmu.skip.ours IDLE+DRAIN "$COUNTFAIL" FAILED "$resumed" 2
noskip nopmu.skip.crash
expect nopmu.skip.crash IDLE "" CRASH "$DRAIN [Reason=papiprobes: fail colsweep: killed by SIGSEGV]" 2
noskip nopmu.skip.outside
expect nopmu.skip.outside IDLE "" OUTSIDE "$DRAIN [Reason=$L1]" 2

# The site's references: five nodes at 2.5 GHz calibrate them, and this
# one, at 2.0 GHz, is inside the model but at 80 % of its siblings.
mkdir -p "$tmp/refs"
for n in 1 2 3 4 5; do
  env LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_COUNTS=1000000,10 PAPISTUB_CLOCK=0,400 \
    "$build/papiprobes" run -n 1 -f json spinprobe-small | sed "s/\"host\": \"[^\"]*\"/\"host\": \"s$n\"/" \
    >"$tmp/refs/s$n.json" || true
done
"$build/papiprobes" calibrate -o "$tmp/refs/references.json" "$tmp/refs" 2>"$tmp/refs/err" ||
  bad "calibrate failed: $(cat "$tmp/refs/err")"
references() {
  mkdir -p "$tmp/$1" && printf '%s\n' "PROBES_PAPIPROBES=$build/papiprobes" PROBES_RUNS=1 PROBES_CPUS=none "PROBES_REFERENCES=$2" >"$tmp/$1/conf"
}
references refs.slow "$tmp/refs/references.json"
expect refs.slow IDLE "" SOUND \
  "$DRAIN [Reason=papiprobes: out spinprobe-small ghz median 2 outside reference 2.375 to 2.625 (5 hosts, center 2.5)]" 2
references refs.none none
expect refs.none IDLE "" SOUND "" 2
references refs.missing "$tmp/nosuch.json"
mkdir -p "$tmp/refs.missing"
shownode IDLE >"$tmp/refs.missing/show.1"
runcheck refs.missing "${SOUND[@]}"
[ "$status" -eq 1 ] && [ -z "$calls" ] && [ "$probes" = 0 ] && [[ $err == *"$tmp/nosuch.json"* ]] ||
  bad "a references file that cannot be read stops the check, naming it"
# References another user may change (a file of nobody's, mode 666, in a
# folder all may write; or nobody's file in a sound folder) would let that
# user drain every node: refused before any probe, naming the file.
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$tmp/refs.open" "$tmp/refs.nobody"
  cp "$tmp/refs/references.json" "$tmp/refs.open/references.json"
  cp "$tmp/refs/references.json" "$tmp/refs.nobody/references.json"
  chmod 777 "$tmp/refs.open"
  chmod 666 "$tmp/refs.open/references.json"
  chown 65534 "$tmp/refs.open/references.json" "$tmp/refs.nobody/references.json"
  for c in open nobody; do
    file=$tmp/refs.$c/references.json
    case $c in
      open) why="the references $file are in $tmp/refs.$c, which others than its owner may change (mode 777)" ;;
      nobody) why="the references $file belong to user 65534, not to root" ;;
    esac
    mkdir -p "$tmp/refs.$c.check"
    references "refs.$c.check" "$file"
    shownode IDLE >"$tmp/refs.$c.check/show.1"
    runcheck "refs.$c.check" "${SOUND[@]}"
    [ "$status" -eq 1 ] && [ -z "$calls" ] && [ "$probes" = 0 ] && [ "$err" = "papiprobes-healthcheck: $why" ] ||
      bad "references others may change were taken: wanted '$why'"
  done
fi

# A drain that comes while the probes run is the admin's.
mkdir -p "$tmp/admin.meanwhile"
shownode IDLE >"$tmp/admin.meanwhile/show.1"
shownode IDLE+DRAIN maintenance >"$tmp/admin.meanwhile/show.2"
runcheck admin.meanwhile "${OUTSIDE[@]}"
[ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = 2 ] || bad "a drain made meanwhile stays"

# A failure's own words: a quote, a back-quote, $(...), a leading option,
# a tab, bytes beyond ASCII and a second line. The reason is one argument,
# printable, the first line only, at most 200 characters.
mkdir -p "$tmp/hostile"
shownode IDLE >"$tmp/hostile/show.1"
words=$'-x "q" `id` $(id) \t\xff\xfe;'"$(printf 'w%.0s' $(seq 300))"$'\nsecond line'
runcheck hostile "${SOUND[@]}" PAPISTUB_PERRUN_STRAY="$words"
reason="papiprobes: fail colsweep: unexpected report line 5: -x 'q' \`id\` \$(id) ;$(printf 'w%.0s' $(seq 300))"
reason=${reason:0:200}
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=$reason]" ] || bad "the reason is not [$reason]"

# A message of several lines: only its first is the reason. A program of
# the test's own, beside a copy of the runner, where the runner looks first.
mkdir -p "$tmp/multiline/runner"
cp "$build/papiprobes" "$tmp/multiline/runner/"
printf '#!/bin/sh\necho "first: a \\\\ and a \\"quote\\"" >&2\necho second >&2\nexit 1\n' \
  >"$tmp/multiline/runner/colsweep"
chmod 755 "$tmp/multiline/runner/colsweep"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PROGRAMS=colsweep\nPROBES_PAPIPROBES=%s\n' "$tmp/multiline/runner/papiprobes" \
  >"$tmp/multiline/conf"
shownode IDLE >"$tmp/multiline/show.1"
runcheck multiline
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=papiprobes: fail colsweep: first: a \\ and a 'quote']" ] ||
  bad "the reason is not the first line"

# A message ending in a double quote: Slurm would store the reason
# without it, and the next check would drain again, for ever. The check
# knows its own drain as Slurm keeps it.
mkdir -p "$tmp/quoted/runner"
cp "$build/papiprobes" "$tmp/quoted/runner/"
printf '#!/bin/sh\necho %s >&2\nexit 1\n' "'said \"no\"'" >"$tmp/quoted/runner/colsweep"
chmod 755 "$tmp/quoted/runner/colsweep"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PROGRAMS=colsweep\nPROBES_PAPIPROBES=%s\n' "$tmp/quoted/runner/papiprobes" \
  >"$tmp/quoted/conf"
shownode IDLE >"$tmp/quoted/show.1"
runcheck quoted FAKE_STORE=1
runcheck quoted FAKE_STORE=1
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=papiprobes: fail colsweep: said 'no']" ] ||
  bad "not drained once, as Slurm keeps the reason"

# Fake nodes laid on the CPUs this test may use (tests/support/fakenode.h):
# the node for -c each, 8 cores of 2 hardware threads in 2 cache domains
# where 16 CPUs may be used, down to 3 cores in 2 domains on 3 CPUs (its
# threads, its cores' units, its domains', the cores' that are none of the
# domains'), and a node of one core.
{ read -r -a THREADS; read -r -a CORES; read -r -a CACHES; read -r -a LONE; } < <("$build/tests/fakenode" "$tmp/nodeeach.xml")
[ ${#CORES[@]} -gt 0 ] || { echo "FAIL: no fake node"; exit 1; }
"$build/tests/fakenode" "$tmp/node1.xml" 'pack:1 l3:1 core:1 pu:1' >/dev/null || { echo "FAIL: no fake node"; exit 1; }
NODEEACH=(HWLOC_XMLFILE="$tmp/nodeeach.xml" HWLOC_THISSYSTEM=1)

# Time: every run bounded so that all of them end inside 20 s; here both
# programs hang, three runs each, on every unit of the fake node (the
# defaults but for the runner): a unit's runs end at its first failure,
# and the units run side by side, so the check takes two runs' limits.
mkdir -p "$tmp/hang"
shownode IDLE >"$tmp/hang/show.1"
printf 'PROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$tmp/hang/conf"
start=$SECONDS
runcheck hang PAPISTUB_HANG=1 "${NODEEACH[@]}"
took=$((SECONDS - start))
# Every cache domain's sweep timed out alike: said once, for all of them.
if [ ${#CACHES[@]} -eq 1 ]; then where="CPU ${CACHES[0]}"; else where="all ${#CACHES[@]} cache domains"; fi
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=papiprobes: fail colsweep $where: timed out after 3.33 s]" ] &&
  [ "$took" -lt 20 ] || bad "took $took s"

# The node: SLURMD_NODENAME as it is, else the short host name.
for name in n1.rack2 ""; do
  node=()
  [ -z "$name" ] || node=(SLURMD_NODENAME="$name")
  want=${name:-$(uname -n | cut -d. -f1)}
  mkdir -p "$tmp/name.$want"
  shownode IDLE >"$tmp/name.$want/show.1"
  runcheck "name.$want" "${SOUND[@]}"
  [ "$status" -eq 0 ] && [ "$(sort -u "$case/calls")" = "scontrol [show] [node] [$want]" ] ||
    bad "node $want not asked for: $(cat "$case/calls")"
done
node=(SLURMD_NODENAME=n1)

# No command from a relative folder of PATH, though it comes first: here a
# mktemp in the folder the check starts in.
mkdir -p "$tmp/path.dot/cwd"
printf '#!/bin/sh\necho ran >"%s"\nexit 1\n' "$tmp/path.dot/ran" >"$tmp/path.dot/cwd/mktemp"
chmod 755 "$tmp/path.dot/cwd/mktemp"
shownode IDLE >"$tmp/path.dot/show.1"
cwd=$tmp/path.dot/cwd runcheck path.dot PATH="$tmp/bin:.:cwd:/usr/bin:/bin" "${OUTSIDE[@]}"
[ "$status" -eq 0 ] && [ ! -e "$tmp/path.dot/ran" ] && [ "$calls" = "$DRAIN [Reason=$L1]" ] ||
  bad "a command of a relative folder ran, or the check did not"
# A PATH of relative folders alone: the system's instead, not the one the
# check starts in, whose scontrol would drain the node. Slurm's own
# scontrol, given an empty slurm.conf, cannot show the node: the probes
# run all the same, and the next check acts.
mkdir -p "$tmp/path.relative/cwd"
: >"$tmp/path.relative/slurm.conf"
for cmd in scontrol mktemp; do
  printf '#!/bin/sh\necho ran >"%s"\nexit 1\n' "$tmp/path.relative/ran" >"$tmp/path.relative/cwd/$cmd"
  chmod 755 "$tmp/path.relative/cwd/$cmd"
done
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nSLURM_CONF=%s\n' "$build/papiprobes" "$tmp/path.relative/slurm.conf" \
  >"$tmp/path.relative/conf"
wrap=(${privateproc[@]+"${privateproc[@]}"})
cwd=$tmp/path.relative/cwd runcheck path.relative PATH=".:cwd" "${OUTSIDE[@]}"
wrap=()
[ "$status" -eq 0 ] && [ ! -e "$tmp/path.relative/ran" ] && [ "$probes" = 2 ] &&
  [[ $err == "papiprobes-healthcheck: scontrol cannot show node n1: "* ]] ||
  bad "a command of the starting folder ran, or another than Slurm's scontrol"

# The Prometheus file from the same runs, beside nothing else; SLURM_CONF
# from the settings reaches scontrol.
mkdir -p "$tmp/prom/collector"
shownode IDLE >"$tmp/prom/show.1"
cat >"$tmp/prom/conf" <<EOF
PROBES_PAPIPROBES=$build/papiprobes
PROBES_RUNS=2
PROBES_CPUS=none
PROBES_PROGRAMS="spinprobe-small"
PROBES_PROM=$tmp/prom/collector/papiprobes.prom
SLURM_CONF=/etc/elsewhere/slurm.conf
EOF
# shellcheck disable=SC2016 # a line of the fake scontrol's own code
sed -i 's|^exit|echo "SLURM_CONF=${SLURM_CONF:-}" >>"$FAKE/env"; exit|' "$tmp/bin/scontrol"
runcheck prom PAPISTUB_COUNTS=$SPIN PAPISTUB_CLOCK=0,500
[ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = 2 ] &&
  grep -qx 'papiprobes_runs_completed{program="spinprobe-small"} 2' "$tmp/prom/collector/papiprobes.prom" &&
  [ "$(stat -c %a "$tmp/prom/collector/papiprobes.prom")" = 644 ] &&
  [ "$(ls "$tmp/prom/collector")" = papiprobes.prom ] &&
  [ "$(sort -u "$tmp/prom/env")" = "SLURM_CONF=/etc/elsewhere/slurm.conf" ] ||
  bad "no papiprobes.prom of the two runs, or SLURM_CONF not passed: $(ls -l "$tmp/prom/collector"; cat "$tmp/prom/env")"

# The check's own metrics beside papiprobes': when it last ran and why it
# did not probe. A probe writes both, skipped for no reason; a node with
# jobs, or drained by someone else, keeps the last probe's metrics and says
# why it was not probed, with a fresh timestamp, so it does not go stale.
promfile=$tmp/prom/collector/papiprobes.prom
grep -qx 'papiprobes_healthcheck_skipped{reason="jobs"} 0' "$promfile" &&
  grep -qx 'papiprobes_healthcheck_skipped{reason="drained"} 0' "$promfile" &&
  grep -qx 'papiprobes_healthcheck_unmeasured 0' "$promfile" &&
  grep -q '^papiprobes_healthcheck_timestamp_seconds [0-9]*\.[0-9]*$' "$promfile" ||
  bad "a probe's metrics lack the check's own: $(cat "$promfile")"
said=$(promtool check metrics <"$promfile" 2>&1) || bad "promtool refuses the check's metrics: $said"
for skip in MIXED:jobs "DOWN+DRAIN:drained"; do
  before=$(sed -n 's/^papiprobes_healthcheck_timestamp_seconds //p' "$promfile")
  sleep 0.01
  shownode "${skip%%:*}" "maintenance" >"$tmp/prom/show.1"
  runcheck prom PAPISTUB_COUNTS=$SPIN PAPISTUB_CLOCK=0,500
  after=$(sed -n 's/^papiprobes_healthcheck_timestamp_seconds //p' "$promfile")
  [ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = 2 ] && [ -z "$err" ] &&
    grep -qx "papiprobes_healthcheck_skipped{reason=\"${skip#*:}\"} 1" "$promfile" &&
    [ "$(grep -c '^papiprobes_healthcheck_skipped{.*} 1$' "$promfile")" = 1 ] &&
    grep -qx 'papiprobes_runs_completed{program="spinprobe-small"} 2' "$promfile" &&
    [ -n "$after" ] && awk -v a="$after" -v b="$before" 'BEGIN { exit !(a > b) }' &&
    [ "$(grep -c '^papiprobes_healthcheck_timestamp_seconds ' "$promfile")" = 1 ] &&
    said=$(promtool check metrics <"$promfile" 2>&1) ||
    bad "a ${skip%%:*} node's metrics do not say skipped ${skip#*:} ($before, $after): ${said:-}$(cat "$promfile")"
done
# A link planted where the file goes is replaced, never read through: the
# check copies no other file into one all may read.
echo "secret_metric 1" >"$tmp/prom/secret"
ln -sf "$tmp/prom/secret" "$promfile"
runcheck prom PAPISTUB_COUNTS=$SPIN PAPISTUB_CLOCK=0,500
[ "$status" -eq 0 ] && [ ! -L "$promfile" ] && ! grep -q secret "$promfile" &&
  grep -qx 'papiprobes_healthcheck_skipped{reason="drained"} 1' "$promfile" &&
  [ "$(cat "$tmp/prom/secret")" = "secret_metric 1" ] ||
  bad "the check read through a link at PROBES_PROM: $(ls -l "$promfile"; cat "$promfile")"
shownode IDLE >"$tmp/prom/show.1"

# Slurm cannot answer (at start-up, before the node has registered): the
# probes still run and write the metrics, the check exits 0 and changes
# nothing; the next check acts. So too when the second look has no answer.
# But where a slurmstepd runs, a job may run: then nothing is probed.
down="scontrol cannot show node n1: slurm_load_node error: Unable to contact slurm controller (connect failure)"
if [ ${#privateproc[@]} -gt 0 ]; then
  cp /bin/sleep "$tmp/slurmstepd"
  # Runs its arguments beside a process named slurmstepd, as a job leaves
  # on a node; it ends with the namespace.
  printf '#!/bin/bash\n"%s" 300 &\nexec "$@"\n' "$tmp/slurmstepd" >"$tmp/withstepd"
  chmod 755 "$tmp/withstepd"
  for from in 1 2 stepd; do
    mkdir -p "$tmp/startup.$from"
    shownode IDLE >"$tmp/startup.$from/show.1"
    printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_PROM=%s\n' "$build/papiprobes" "$tmp/startup.$from/m.prom" \
      >"$tmp/startup.$from/conf"
    wrap=("${privateproc[@]}")
    [ "$from" != stepd ] || wrap+=("$tmp/withstepd")
    runcheck "startup.$from" FAKE_DOWNFROM="${from/stepd/1}" "${OUTSIDE[@]}"
    wrap=()
    if [ "$from" = stepd ]; then
      [ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = 0 ] && [ ! -e "$tmp/startup.$from/m.prom" ] &&
        [[ $err =~ ^"papiprobes-healthcheck: $down; slurmstepd runs (PID "[0-9]+"), so a job may: not probed, and the next check acts"$ ]] ||
        bad "probed while a slurmstepd runs and Slurm cannot answer"
      continue
    fi
    want="papiprobes-healthcheck: $down; the probes run, and the next check acts"
    [ "$from" = 1 ] || want="papiprobes-healthcheck: $down; the next check acts"
    [ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = 2 ] && [ "$err" = "$want" ] && [ -z "$syslog" ] &&
      grep -q '^papiprobes_figure_outside{program="colsweep",figure="l1_dcm_per_element"} 1$' "$tmp/startup.$from/m.prom" ||
      bad "not probed, metrics not written, or a change made while Slurm cannot answer"
  done
else
  echo "SKIP: the start-up cases need a PID namespace of their own (root and unshare)"
fi

# A dry run probes and tells the node's state, the verdict and the exact
# command it would run, and changes nothing: no scontrol update, no
# syslog, no metrics file. The command it prints, run, is the drain.
dryrun() {
  local name=$1 state=$2 reason=$3 stub=$4 want=$5 wantprobes=$6
  mkdir -p "$tmp/$name"
  shownode "$state" "$reason" >"$tmp/$name/show.1"
  printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_PROM=%s\n' "$build/papiprobes" "$tmp/$name/m.prom" \
    >"$tmp/$name/conf"
  local -n settings=$stub
  runwith --dry-run "$name" "${settings[@]}"
  [ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = "$wantprobes" ] && [ -z "$err" ] &&
    [ -z "$syslog" ] && [ ! -e "$tmp/$name/m.prom" ] && [ "$out" = "$want" ] ||
    bad "the dry run did not print, or changed something; wanted:"$'\n'"$want"$'\n'"got:"$'\n'"$out"
}
dryrun dry.outside IDLE "" OUTSIDE "node n1: IDLE, no reason
the metrics would go to $tmp/dry.outside/m.prom
verdict: $L1
would run: scontrol update NodeName=n1 State=DRAIN 'Reason=$L1'" 2
(cd "$tmp/dry.outside" && PATH=$tmp/bin:$PATH FAKE=$tmp/dry.outside eval "${out##*would run: }")
[ "$(tail -n 1 "$tmp/dry.outside/calls")" = "$DRAIN [Reason=$L1]" ] || bad "the command printed is not the drain"
dryrun dry.resume IDLE+DRAIN "$L1" SOUND "node n1: IDLE+DRAIN, reason \"$L1\"
the metrics would go to $tmp/dry.resume/m.prom
verdict: sound
would run: scontrol update NodeName=n1 State=RESUME" 2
dryrun dry.same IDLE+DRAIN "$L1" OUTSIDE "node n1: IDLE+DRAIN, reason \"$L1\"
the metrics would go to $tmp/dry.same/m.prom
verdict: $L1
already drained so: nothing to change" 2
dryrun dry.busy MIXED "" OUTSIDE "node n1: MIXED, no reason; it runs jobs: not probed" 0
dryrun dry.admin DOWN* "Not responding" OUTSIDE \
  "node n1: DOWN, reason \"Not responding\"; drained by someone else: left alone" 0

# -v tells the same while it acts.
mkdir -p "$tmp/verbose"
shownode IDLE >"$tmp/verbose/show.1"
runwith -v verbose "${OUTSIDE[@]}"
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=$L1]" ] && [ "$out" = "node n1: IDLE, no reason
verdict: $L1
ran: scontrol update NodeName=n1 State=DRAIN 'Reason=$L1'" ] &&
  [ "$syslog" = "logger [-t] [papiprobes] [--] [drained node n1: $L1]" ] || bad "-v did not tell what it did"

# One check at a time: a second check that starts while the first still
# runs does nothing at all and ends at once, and the first decides alone.
lock=$tmp/overlap.lock
mkdir -p "$tmp/overlap.first"
shownode IDLE >"$tmp/overlap.first/show.1"
runcheck overlap.first PROBES_HEALTHCHECK_LOCK="$lock" FAKE_HOLD="$tmp/overlap.go" "${OUTSIDE[@]}" &
first=$!
for _ in $(seq 300); do [ -s "$tmp/overlap.first/calls" ] && break; sleep 0.1; done
mkdir -p "$tmp/overlap.second"
shownode IDLE+DRAIN "$L1" >"$tmp/overlap.second/show.1"
runwith -v overlap.second PROBES_HEALTHCHECK_LOCK="$lock" "${SOUND[@]}"
kill -0 "$first" 2>/dev/null || bad "the first check ended before the second"
[ "$status" -eq 0 ] && [ ! -e "$tmp/overlap.second/calls" ] && [ "$probes" = 0 ] &&
  [ "$out" = "another check holds $lock: nothing done" ] || bad "the second check acted beside the first"
touch "$tmp/overlap.go"
wait "$first" || true
[ "$(grep -v '\[show\]' "$tmp/overlap.first/calls")" = "$DRAIN [Reason=$L1]" ] ||
  bad "the first check did not drain: $(cat "$tmp/overlap.first/calls")"

# A settings file that is a link: the file's owner and mode are what
# count, not the link's; the folders on the way to either must be safe.
mkdir -p "$tmp/conf.link/real"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PROGRAMS=colsweep\nPROBES_PAPIPROBES=%s\n' "$build/papiprobes" \
  >"$tmp/conf.link/real/settings"
chmod 644 "$tmp/conf.link/real/settings"
ln -s real/settings "$tmp/conf.link/conf"
shownode IDLE >"$tmp/conf.link/show.1"
runcheck conf.link "${SOUND[@]}"
[ "$status" -eq 0 ] && [ "$probes" = 1 ] && [ -z "$err" ] || bad "the linked settings were not taken"

# What is read is the file that was checked, never the name again: a
# stat of the test's own puts another file in the settings' place once
# the open file has been checked.
mkdir -p "$tmp/conf.swap/bin"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PROGRAMS=colsweep\nPROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$tmp/conf.swap/conf"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\ntouch %s\n' "$build/papiprobes" "$tmp/conf.swap/ran" \
  >"$tmp/conf.swap/other"
cat >"$tmp/conf.swap/bin/stat" <<EOF
#!/bin/bash
# The file is swapped before the answer is given.
out=\$(/usr/bin/stat "\$@")
status=\$?
[[ " \$* " != *" /dev/fd/"* ]] || mv -f "$tmp/conf.swap/other" "$tmp/conf.swap/conf" 2>/dev/null
printf '%s\n' "\$out"
exit \$status
EOF
chmod 755 "$tmp/conf.swap/bin/stat"
shownode IDLE >"$tmp/conf.swap/show.1"
runcheck conf.swap PATH="$tmp/conf.swap/bin:$tmp/bin:/usr/bin:/bin" "${SOUND[@]}"
[ "$status" -eq 0 ] && [ "$probes" = 1 ] && [ ! -e "$tmp/conf.swap/ran" ] && [ ! -e "$tmp/conf.swap/other" ] ||
  bad "the settings were read again by name"

# No settings file: the defaults, three runs of each of the two programs
# (with the runner beside the script as installed: none here).
mkdir -p "$tmp/defaults"
shownode IDLE >"$tmp/defaults/show.1"
mkdir -p "$tmp/prefix/share/papiprobes" "$tmp/prefix/bin"
cp "$check" "$tmp/prefix/share/papiprobes/"
ln -s "$build/papiprobes" "$tmp/prefix/bin/papiprobes"
# On every unit: the one core of a fake node of one.
check=$tmp/prefix/share/papiprobes/papiprobes-healthcheck \
  runcheck defaults PROBES_HEALTHCHECK_CONF="$tmp/defaults/conf.missing" "${SOUND[@]}" \
  HWLOC_XMLFILE="$tmp/node1.xml" HWLOC_THISSYSTEM=1
[ "$status" -eq 0 ] && [ "$probes" = 6 ] && [ -z "$err" ] || bad "not three runs of each default program"

# Could not run at all: status 1 and a message, nothing asked of Slurm
# beyond a look, no probe run.
cannot() {
  local name=$1 message=$2
  shift 2
  mkdir -p "$tmp/$name"
  shownode IDLE >"$tmp/$name/show.1"
  runcheck "$name" "$@"
  [ "$status" -eq 1 ] && [ -z "$calls" ] && [ "$probes" = 0 ] &&
    [ "$err" = "papiprobes-healthcheck: $message" ] || bad "expected status 1 and: $message"
}
setting() { mkdir -p "$tmp/$1" && printf '%s\n' "PROBES_PAPIPROBES=$build/papiprobes" "$2" >"$tmp/$1/conf"; }
setting runs.zero PROBES_RUNS=0
cannot runs.zero "PROBES_RUNS must be a whole number of at least 1, not '0'"
setting runs.word 'PROBES_RUNS="3; reboot"'
cannot runs.word "PROBES_RUNS must be a whole number of at least 1, not '3; reboot'"
setting runs.many PROBES_RUNS=11
cannot runs.many "PROBES_RUNS 11 of 2 programs is 22 runs; at most 20 end in time"
# The shipped sample says the same limit the check keeps: one run past it
# is refused with it, in the sample's words.
most=$(sed -n 's/^# (programs x runs at most \([0-9]*\), .*/\1/p' "$src/cluster/healthcheck.conf")
[ -n "$most" ] || bad "the sample settings give no limit of programs x runs"
setting runs.sample "$(printf 'PROBES_PROGRAMS=colsweep\nPROBES_RUNS=%s' "$((most + 1))")"
cannot runs.sample "PROBES_RUNS $((most + 1)) of 1 programs is $((most + 1)) runs; at most $most end in time"
setting cpus.bad 'PROBES_CPUS="1; reboot"'
cannot cpus.bad "PROBES_CPUS must be each, none, a CPU or a list such as 0,8-15, not '1; reboot'"
setting programs.bad 'PROBES_PROGRAMS="colsweep --simulate"'
cannot programs.bad "PROBES_PROGRAMS: unknown program '--simulate'"
setting programs.twice 'PROBES_PROGRAMS="colsweep spinprobe-small colsweep"'
cannot programs.twice "PROBES_PROGRAMS names 'colsweep' twice"
setting programs.none 'PROBES_PROGRAMS=" "'
cannot programs.none "PROBES_PROGRAMS names no program"
# The programs there are the runner's, not a list of the check's own: with
# a runner that knows others, the check passes on those it lists and
# refuses the rest.
mkdir -p "$tmp/otherprograms"
cat >"$tmp/otherprograms/papiprobes" <<EOF
#!/bin/sh
[ "\$1" = --programs ] && printf 'colsweep\nnewprobe\n' && exit 0
echo "\$*" >"$tmp/otherprograms/args"
exit 3
EOF
chmod 755 "$tmp/otherprograms/papiprobes"
setting programs.other "$(printf 'PROBES_PAPIPROBES=%s\nPROBES_PROGRAMS="%s"' "$tmp/otherprograms/papiprobes" "colsweep spinprobe-small")"
cannot programs.other "PROBES_PROGRAMS: unknown program 'spinprobe-small'"
rm -f "$tmp/otherprograms/args"
setting programs.listed "$(printf 'PROBES_PAPIPROBES=%s\nPROBES_PROGRAMS="%s"' "$tmp/otherprograms/papiprobes" "newprobe colsweep")"
cannot programs.listed "papiprobes ended with status 3: "
[[ $(cat "$tmp/otherprograms/args" 2>/dev/null) == "run "*" newprobe colsweep" ]] ||
  bad "the programs the runner lists were not run: $(cat "$tmp/otherprograms/args" 2>/dev/null)"
setting runner.missing "PROBES_PAPIPROBES=$tmp/nosuch/papiprobes"
cannot runner.missing "no runner at $tmp/nosuch/papiprobes"
setting conf.writable PROBES_RUNS=1
chmod 664 "$tmp/conf.writable/conf"
cannot conf.writable "the settings $tmp/conf.writable/conf may be changed by others than their owner (mode 664)"
mkdir -p "$tmp/conf.folder/conf"
cannot conf.folder "cannot read the settings $tmp/conf.folder/conf"
setting nopmu.bad PROBES_NO_PMU=maybe
cannot nopmu.bad "PROBES_NO_PMU must be drain or skip, not 'maybe'"
setting node.bad PROBES_RUNS=1
cannot node.bad "not a node name: '-n1'" SLURMD_NODENAME=-n1
setting lock.missing PROBES_RUNS=1
cannot lock.missing "cannot open the lock $tmp/nosuch/lock" PROBES_HEALTHCHECK_LOCK="$tmp/nosuch/lock"
mkdir -p "$tmp/conf.openfolder/etc"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\n' >"$tmp/conf.openfolder/etc/conf"
chmod 777 "$tmp/conf.openfolder/etc"
cannot conf.openfolder "the settings $tmp/conf.openfolder/etc/conf are in $tmp/conf.openfolder/etc, which others than its owner may change (mode 777)" \
  PROBES_HEALTHCHECK_CONF="$tmp/conf.openfolder/etc/conf"
if [ "$(id -u)" -eq 0 ]; then
  setting conf.owner PROBES_RUNS=1
  chown 65534 "$tmp/conf.owner/conf"
  cannot conf.owner "the settings $tmp/conf.owner/conf belong to user 65534, not to root"
  # A folder of another user's, who could swap the file, root's as it is,
  # for one of theirs: here or on the way a link leads.
  mkdir -p "$tmp/conf.other/etc"
  printf 'PROBES_RUNS=1\nPROBES_CPUS=none\n' >"$tmp/conf.other/etc/conf"
  chown 65534 "$tmp/conf.other/etc"
  cannot conf.other "the settings $tmp/conf.other/etc/conf are in $tmp/conf.other/etc, which belongs to user 65534, not to root" \
    PROBES_HEALTHCHECK_CONF="$tmp/conf.other/etc/conf"
  mkdir -p "$tmp/conf.otherlink"
  ln -s "$tmp/conf.other/etc/conf" "$tmp/conf.otherlink/conf"
  cannot conf.otherlink "the settings $tmp/conf.otherlink/conf are in $tmp/conf.other/etc, which belongs to user 65534, not to root"
  # Another user's link in a sticky folder all may write: as the kernel's
  # fs.protected_symlinks has it, not followed.
  mkdir -p "$tmp/conf.sticky/tmp"
  chmod 1777 "$tmp/conf.sticky/tmp"
  setting conf.sticky PROBES_RUNS=1
  ln -s "$tmp/conf.sticky/conf" "$tmp/conf.sticky/tmp/conf"
  chown -h 65534 "$tmp/conf.sticky/tmp/conf"
  cannot conf.sticky "the settings $tmp/conf.sticky/tmp/conf pass through $tmp/conf.sticky/tmp/conf, which belongs to user 65534 in a folder all may write" \
    PROBES_HEALTHCHECK_CONF="$tmp/conf.sticky/tmp/conf"
fi

# PROBES_CPUS=each (the default) on the fake node for -c each: the spin
# probe's units (a core each) and the sweep's (a cache domain each) run;
# one core off its siblings, one crashing core and one cache domain
# outside the model each drain the node with its CPU in the reason. Off
# its siblings needs 3 cores and a domain of its own 2: 3 CPUs.
sweepruns=$(printf "$SWEEP|%.0s" "${CACHES[@]}")
sweepclock=$(printf '1000000,1500000|%.0s' "${CACHES[@]}")
EACH=(PAPISTUB_PERRUN_COUNTS="$sweepruns$SPIN" PAPISTUB_PERRUN_CLOCK="${sweepclock}0,500")
oneach() {
  local name=$1 want=$2
  shift 2
  mkdir -p "$tmp/$name"
  shownode IDLE >"$tmp/$name/show.1"
  printf 'PROBES_RUNS=1\nPROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$tmp/$name/conf"
  runcheck "$name" "${EACH[@]}" "${NODEEACH[@]}" "$@"
  local units=$((${#CACHES[@]} + ${#CORES[@]}))
  [ "$status" -eq 0 ] && [ "$calls" = "$want" ] && [ "$probes" = $units ] && [ -z "$err" ] ||
    bad "expected calls: ${want:-none}, $units probes (${#CACHES[@]} + ${#CORES[@]} units)"
}
oneach cpus.sound ""
oneach cpus.crash "$DRAIN [Reason=papiprobes: fail spinprobe-small CPU ${LONE[0]}: killed by SIGSEGV]" \
  "PAPISTUB_ONCPU_${LONE[0]}_SIGNAL=11"
if [ ${#THREADS[@]} -ge 3 ]; then
  off=${LONE[-1]}
  oneach cpus.offsiblings "$DRAIN [Reason=papiprobes: out spinprobe-small CPU $off cycles_per_iteration median 1.5 off the node's ${#CORES[@]} units, normal 0.95 to 1.05]" \
    "PAPISTUB_ONCPU_${off}_COUNTS=1500000,10"
  oneach cpus.domain "$DRAIN [Reason=papiprobes: out colsweep CPU ${CACHES[1]} l1_dcm_per_element median 0.0476837158203125 outside 0.9 to 2.5]" \
    "PAPISTUB_ONCPU_${CACHES[1]}_COUNTS=1000000,10"
else
  echo "cpus.offsiblings and cpus.domain left out: they need 3 CPUs, this test may use ${#THREADS[@]}"
fi
# A list is passed as it is: those CPUs (3 where there are), each its own unit.
list=("${THREADS[@]:0:3}")
mkdir -p "$tmp/cpus.list"
shownode IDLE >"$tmp/cpus.list/show.1"
printf 'PROBES_RUNS=1\nPROBES_CPUS=%s\nPROBES_PAPIPROBES=%s\n' "$(IFS=,; echo "${list[*]}")" "$build/papiprobes" >"$tmp/cpus.list/conf"
runcheck cpus.list PAPISTUB_PERRUN_COUNTS="$(printf "$SWEEP|%.0s" "${list[@]}")$SPIN" \
  PAPISTUB_PERRUN_CLOCK="$(printf '1000000,1500000|%.0s' "${list[@]}")0,500" "${NODEEACH[@]}"
[ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = $((2 * ${#list[@]})) ] && [ -z "$err" ] ||
  bad "not ${#list[@]} units of each program"

# Counters held by another program, where Linux shows a PMU: the node is
# left as it is, drained by the check or not, and the count of sound
# checks stays; syslog and the metrics say why.
BUSY=(PAPISTUB_START=-8)
BUSYREASON="papiprobes: busy colsweep: PAPI failed to start counters: Event exists, but cannot be counted due to hardware resource limits"
for was in "IDLE|" "IDLE+DRAIN|$L1" "IDLE+DRAIN|$L1; passed 1 of 3 checks to resume"; do
  name=busy.$(echo "${was%%|*}" | tr 'A-Z+' 'a-z.')$((${#was} % 97))
  mkdir -p "$tmp/$name/state"
  chmod 700 "$tmp/$name/state"
  printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_PROM=%s\nPROBES_RESUME_AFTER=3\n' \
    "$build/papiprobes" "$tmp/$name/m.prom" >"$tmp/$name/conf"
  echo 1 >"$tmp/$name/state/n1"
  shownode "${was%%|*}" "${was#*|}" >"$tmp/$name/show.1"
  pmu=1 runcheck "$name" "${BUSY[@]}"
  # Two programs, each started twice: the retry.
  [ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$probes" = 4 ] && [ -z "$err" ] &&
    [ "$syslog" = "logger [-t] [papiprobes] [--] [left node n1 as it is, its counters held by another program: $BUSYREASON]" ] &&
    [ "$(cat "$tmp/$name/state/n1")" = 1 ] &&
    grep -qx 'papiprobes_failure_reason{program="colsweep",reason="counters_busy"} 1' "$tmp/$name/m.prom" ||
    bad "a node whose counters another program holds was changed, or not said so; syslog: $syslog"
done
# A fault of the node's own still drains beside them.
mkdir -p "$tmp/busy.crash"
shownode IDLE >"$tmp/busy.crash/show.1"
pmu=1 runcheck busy.crash PAPISTUB_START=-8 PAPISTUB_PERRUN_SIGNAL="0|0|11"
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=papiprobes: fail spinprobe-small: killed by SIGSEGV]" ] ||
  bad "a crash beside busy counters did not drain"
mkdir -p "$tmp/busy.dry"
shownode IDLE >"$tmp/busy.dry/show.1"
pmu=1 runwith --dry-run busy.dry "${BUSY[@]}"
[ "$status" -eq 0 ] && [ -z "$calls" ] && [ -z "$syslog" ] && [ "$out" = "node n1: IDLE, no reason
verdict: $BUSYREASON
counters held by another program: node left as it is" ] || bad "the dry run of busy counters said: $out"

# No flapping: a node the check drained is resumed only after three sound
# checks in a row, the count kept in the state folder and said in the
# reason meanwhile; one bad check drains at once and starts it again. A
# dry run shows the count and keeps it. An admin's drain stays.
flap() {
  local name=$1 reason=$2 stub=$3 want=$4 count=$5
  mkdir -p "$tmp/$name"
  printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_STATE_DIR=%s\nPROBES_RESUME_AFTER=3\n' \
    "$build/papiprobes" "$tmp/flap/state" >"$tmp/$name/conf"
  shownode IDLE+DRAIN "$reason" >"$tmp/$name/show.1"
  local -n settings=$stub
  runcheck "$name" "${settings[@]}"
  local left
  left=$(cat "$tmp/flap/state/n1" 2>/dev/null || echo none)
  [ "$status" -eq 0 ] && [ "$calls" = "$want" ] && [ -z "$err" ] && [ "$left" = "$count" ] ||
    bad "expected calls: ${want:-none} and count $count; got count $left"
}
WAIT1="$L1; passed 1 of 3 checks to resume"
WAIT2="$L1; passed 2 of 3 checks to resume"
flap flap.1 "$L1" SOUND "$DRAIN [Reason=$WAIT1]" 1
[ "$(stat -c '%u %a' "$tmp/flap/state")" = "0 700" ] || bad "the state folder is not root's, mode 0700"
[ "$syslog" = "logger [-t] [papiprobes] [--] [node n1 passed 1 of 3 checks to resume, drained for: $L1]" ] ||
  bad "the count is not in syslog: $syslog"
flap flap.2 "$WAIT1" SOUND "$DRAIN [Reason=$WAIT2]" 2
flap flap.bad "$WAIT2" OUTSIDE "$DRAIN [Reason=$L1]" none
flap flap.again "$L1" SOUND "$DRAIN [Reason=$WAIT1]" 1
flap flap.again2 "$WAIT1" SOUND "$DRAIN [Reason=$WAIT2]" 2
mkdir -p "$tmp/flap.dry"
cp "$tmp/flap.again2/conf" "$tmp/flap.dry/conf"
shownode IDLE+DRAIN "$WAIT2" >"$tmp/flap.dry/show.1"
runwith --dry-run flap.dry "${SOUND[@]}"
[ "$status" -eq 0 ] && [ -z "$calls" ] && [ "$(cat "$tmp/flap/state/n1")" = 2 ] && [ "$out" = "node n1: IDLE+DRAIN, reason \"$WAIT2\"
verdict: sound
passed 3 of 3 checks to resume
would run: scontrol update NodeName=n1 State=RESUME" ] || bad "the dry run changed the count or said: $out"
mkdir -p "$tmp/flap.drynew"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_STATE_DIR=%s\n' "$build/papiprobes" \
  "$tmp/flap.drynew/state" >"$tmp/flap.drynew/conf"
shownode IDLE+DRAIN "$L1" >"$tmp/flap.drynew/show.1"
resumedefault=1 runwith --dry-run flap.drynew "${SOUND[@]}"
[ "$status" -eq 0 ] && [ -z "$calls" ] && [ ! -e "$tmp/flap.drynew/state" ] &&
  [[ $out == *$'\npassed 1 of 3 checks to resume\nwould run: scontrol update NodeName=n1 State=DRAIN '* ]] ||
  bad "a dry run made the state folder, or did not count from none: $out"
flap flap.3 "$WAIT2" SOUND "$RESUME" none
[ "$syslog" = "logger [-t] [papiprobes] [--] [resumed node n1, drained for: $L1]" ] || bad "the resume's syslog: $syslog"
flap flap.admin maintenance SOUND "" none
# Another number; today's way with 1 needs no state folder at all.
mkdir -p "$tmp/flap.one"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_RESUME_AFTER=1\nPROBES_STATE_DIR=%s\n' \
  "$build/papiprobes" "$tmp/flap.one/nosuch/state" >"$tmp/flap.one/conf"
shownode IDLE+DRAIN "$L1" >"$tmp/flap.one/show.1"
runcheck flap.one "${SOUND[@]}"
[ "$status" -eq 0 ] && [ "$calls" = "$RESUME" ] && [ ! -e "$tmp/flap.one/nosuch" ] || bad "1 did not resume at once"

# A state folder another user could change, or a link, is refused as the
# settings are, before anything is changed; a missing one is made.
stateat() {
  local name=$1 message=$2
  mkdir -p "$tmp/$name"
  printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_STATE_DIR=%s\n' "$build/papiprobes" \
    "$tmp/$name/state" >"$tmp/$name/conf"
  shownode IDLE+DRAIN "$L1" >"$tmp/$name/show.1"
  resumedefault=1 runcheck "$name" "${SOUND[@]}"
  [ "$status" -eq 1 ] && [ -z "$calls" ] && [ "$err" = "papiprobes-healthcheck: $message" ] ||
    bad "expected status 1 and: $message"
}
mkdir -p "$tmp/state.open/state"
chmod 777 "$tmp/state.open/state"
stateat state.open "the state folder $tmp/state.open/state may be changed by others than its owner (mode 777)"
mkdir -p "$tmp/state.link/real"
chmod 700 "$tmp/state.link/real"
ln -s real "$tmp/state.link/state"
stateat state.link "the state folder $tmp/state.link/state is a link"
mkdir -p "$tmp/state.openparent/open"
chmod 777 "$tmp/state.openparent/open"
mkdir -p "$tmp/state.openparent/state"
printf 'PROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PAPIPROBES=%s\nPROBES_STATE_DIR=%s\n' "$build/papiprobes" \
  "$tmp/state.openparent/open/state" >"$tmp/state.openparent/conf"
shownode IDLE+DRAIN "$L1" >"$tmp/state.openparent/show.1"
resumedefault=1 runcheck state.openparent "${SOUND[@]}"
[ "$status" -eq 1 ] && [ -z "$calls" ] &&
  [ "$err" = "papiprobes-healthcheck: the state folder $tmp/state.openparent/open/state is in $tmp/state.openparent/open, which others than its owner may change (mode 777)" ] ||
  bad "a state folder in a folder all may change was taken"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$tmp/state.owner/state"
  chown 65534 "$tmp/state.owner/state"
  stateat state.owner "the state folder $tmp/state.owner/state belongs to user 65534, not to root"
fi
for value in 0 x 1000; do
  setting "resume.$value" "PROBES_RESUME_AFTER=$value"
  cannot "resume.$value" "PROBES_RESUME_AFTER must be a whole number from 1 to 999, not '$value'"
done
setting state.relative PROBES_STATE_DIR=state
cannot state.relative "PROBES_STATE_DIR must be an absolute path, not 'state'"

# A hybrid node on up to 8 CPUs the check may use, its last cores
# efficiency cores that take 1.3 times the cycles by design: fewer than its
# performance cores (1, or 3 from 7 CPUs on), so that judged with them they
# would be off the node's units. No fault (3 CPUs: each kind judged by the
# model alone); a performance core as slow is drained for among its own
# kind, which takes 3 of them: 4 CPUs.
cpus=($("$build/tests/fakenode" "$tmp/hybrid0.xml" 'pack:1 l3:1 core:8 pu:1')) || { echo "FAIL: no fake node"; exit 1; }
# hwloc's form of a CPU set: 32-bit words in hex, the highest first.
cpuset() {
  local words=() c w text=
  for c in "$@"; do words[c / 32]=$((${words[c / 32]:-0} | 1 << (c % 32))); done
  for ((w = ${#words[@]} - 1; w >= 0; w--)); do text+=${text:+,}$(printf '0x%08x' "${words[w]:-0}"); done
  echo "$text"
}
n=${#cpus[@]}
if [ "$n" -ge 3 ]; then
  e=1
  [ "$n" -ge 7 ] && e=3
  pcores=("${cpus[@]:0:n-e}") ecores=("${cpus[@]:n-e}")
  awk -v e="$(cpuset "${ecores[@]}")" -v p="$(cpuset "${pcores[@]}")" '/<\/topology>/ {
      print "  <cpukind cpuset=\"" e "\" forced_efficiency=\"0\"><info name=\"CoreType\" value=\"IntelAtom\"/></cpukind>"
      print "  <cpukind cpuset=\"" p "\" forced_efficiency=\"1\"><info name=\"CoreType\" value=\"IntelCore\"/></cpukind>" }
    { print }' "$tmp/hybrid0.xml" >"$tmp/hybrid.xml"
  HYBRID=(HWLOC_XMLFILE="$tmp/hybrid.xml" HWLOC_THISSYSTEM=1 PAPISTUB_COUNTS="$SPIN" PAPISTUB_CLOCK=0,500)
  for c in "${ecores[@]}"; do HYBRID+=(PAPISTUB_ONCPU_${c}_COUNTS=1300000,10 PAPISTUB_ONCPU_${c}_CLOCK=0,812); done
  onhybrid() {
    local name=$1 want=$2
    shift 2
    mkdir -p "$tmp/$name"
    shownode IDLE >"$tmp/$name/show.1"
    printf 'PROBES_RUNS=1\nPROBES_PROGRAMS=spinprobe-small\nPROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$tmp/$name/conf"
    runcheck "$name" "${HYBRID[@]}" "$@"
    [ "$status" -eq 0 ] && [ "$calls" = "$want" ] && [ "$probes" = "$n" ] && [ -z "$err" ] ||
      bad "expected calls: ${want:-none}, $n probes"
  }
  onhybrid kinds.hybrid ""
fi
if [ "$n" -ge 4 ]; then
  onhybrid kinds.slowcore "$DRAIN [Reason=papiprobes: out spinprobe-small CPU ${pcores[1]} cycles_per_iteration median 1.3 off the node's ${#pcores[@]} IntelCore units, normal 0.95 to 1.05]" \
    "PAPISTUB_ONCPU_${pcores[1]}_COUNTS=1300000,10"
elif [ "$n" -ge 3 ]; then
  echo "kinds.slowcore left out: it needs 4 CPUs, this test may use $n"
else
  echo "kinds.hybrid and kinds.slowcore left out: they need 3 and 4 CPUs, this test may use $n"
fi

# A usage error: status 2, the usage, nothing asked of Slurm.
mkdir -p "$tmp/usage"
runwith --bogus usage
[ "$status" -eq 2 ] && [ ! -e "$tmp/usage/calls" ] && [ "$err" = "papiprobes-healthcheck: unknown argument '--bogus'
usage: papiprobes-healthcheck [--dry-run] [-v]" ] || bad "not a usage error"

[ "$failures" -eq 0 ] || exit 1
echo "ok: the health check's decisions"
