#!/usr/bin/env bash
# The health check's decisions, with the real papiprobes and the PAPI
# stand-in behind it and a scontrol of the test's own in front: the node's
# state and reason come from files, and every call is logged with each
# argument in brackets, so a reason that is not one argument shows.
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
# show node NAME: the next of show.1, show.2, ... (the last repeats).
n=$(($(cat "$FAKE/shows" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE/shows"
{ printf 'scontrol'; printf ' [%s]' "$@"; echo; } >>"$FAKE/calls"
if [ -n "${FAKE_DOWN:-}" ]; then
  echo "slurm_load_node error: Unable to contact slurm controller (connect failure)" >&2
  exit 1
fi
if [ "$1 $2" = "show node" ]; then
  [ -f "$FAKE/show.$n" ] || n=$(ls "$FAKE" | sed -n 's/^show\.//p' | sort -n | tail -n 1)
  cat "$FAKE/show.$n"
fi
exit 0
EOF
chmod 755 "$tmp/bin/scontrol"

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
# settings' path and the stand-in) in case folder $tmp/NAME, after
# show.* files are written there; NAME=value arguments add to or replace
# that environment. It starts in folder cwd (if set) and runs the script
# check names. Sets status, calls, err, probes.
runcheck() {
  local name=$1
  shift
  case=$tmp/$name
  mkdir -p "$case"
  [ -e "$case/conf" ] || printf 'PROBES_RUNS=1\nPROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$case/conf"
  status=0
  # timeout first: env would look for it on the PATH given to the check.
  timeout 70 env -C "${cwd:-.}" -i PATH="$tmp/bin:/usr/bin:/bin" "${node[@]}" FAKE="$case" \
    PROBES_HEALTHCHECK_CONF="$case/conf" LD_PRELOAD="$build/tests/libpapistub.so" \
    PAPISTUB_RUNFILE="$case/runs" "$@" "$check" >"$case/out" 2>"$case/err" || status=$?
  calls=$(grep -v '^scontrol \[show\] \[node\] \[n1\]$' "$case/calls" 2>/dev/null || true)
  err=$(cat "$case/err")
  probes=$(cat "$case/runs" 2>/dev/null || echo 0)
}

bad() {
  echo "FAIL: $case: $*"
  echo "  status $status, calls: ${calls:-none}, probes run: $probes, stderr: ${err:-none}"
  failures=$((failures + 1))
}

# expect NAME STATE REASON STUB UPDATE PROBES: the node in STATE with
# REASON, the stand-in set by the array named STUB; the one scontrol call
# beyond the two looks (or none) and the number of probe processes.
expect() {
  local name=$1 state=$2 reason=$3 stub=$4 update=$5 want=$6
  mkdir -p "$tmp/$name"
  shownode "$state" "$reason" >"$tmp/$name/show.1"
  local -n settings=$stub
  runcheck "$name" "${settings[@]}"
  [ "$status" -eq 0 ] && [ "$calls" = "$update" ] && [ "$probes" = "$want" ] && [ -z "$err" ] ||
    bad "expected status 0, calls: ${update:-none}, probes run: $want"
}
DRAIN="scontrol [update] [NodeName=n1] [State=DRAIN]"
RESUME="scontrol [update] [NodeName=n1] [State=RESUME]"
L1="papiprobes: colsweep l1_dcm_per_element median 3 outside 0.9 to 2.5"

expect idle.sound IDLE "" SOUND "" 2
expect idle.outside IDLE "" OUTSIDE "$DRAIN [Reason=$L1]" 2
# shellcheck disable=SC2034 # expect takes it by name
FAILED=(PAPISTUB_START=-7)
expect idle.failed IDLE "" FAILED \
  "$DRAIN [Reason=papiprobes: colsweep failed: PAPI failed to start counters: Event does not exist]" 2

expect ours.sound IDLE+DRAIN "$L1" SOUND "$RESUME" 2
expect ours.down DOWN+DRAIN "papiprobes: spinprobe-small failed: killed by SIGSEGV" SOUND "$RESUME" 2
expect ours.outside IDLE+DRAIN "papiprobes: spinprobe-small failed: x" OUTSIDE "$DRAIN [Reason=$L1]" 2
expect ours.same IDLE+DRAIN "$L1" OUTSIDE "" 2
expect admin.drain IDLE+DRAIN "maintenance" OUTSIDE "" 0
expect admin.down DOWN "Not responding" SOUND "" 0
expect admin.papiprobeslike IDLE+DRAIN "papiprobes maintenance" SOUND "" 0
for state in ALLOCATED MIXED MIXED+DRAIN ALLOCATED+DRAIN IDLE+COMPLETING; do
  expect "busy.$state" "$state" "$L1" OUTSIDE "" 0
done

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
reason="papiprobes: colsweep failed: unexpected report line 5: -x \"q\" \`id\` \$(id) ;$(printf 'w%.0s' $(seq 300))"
reason=${reason:0:200}
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=$reason]" ] || bad "the reason is not [$reason]"

# A message of several lines: only its first is the reason. A program of
# the test's own, beside a copy of the runner, where the runner looks first.
mkdir -p "$tmp/multiline/runner"
cp "$build/papiprobes" "$tmp/multiline/runner/"
printf '#!/bin/sh\necho "first: a \\\\ and a \\"quote\\"" >&2\necho second >&2\nexit 1\n' \
  >"$tmp/multiline/runner/colsweep"
chmod 755 "$tmp/multiline/runner/colsweep"
printf 'PROBES_RUNS=1\nPROBES_PROGRAMS=colsweep\nPROBES_PAPIPROBES=%s\n' "$tmp/multiline/runner/papiprobes" \
  >"$tmp/multiline/conf"
shownode IDLE >"$tmp/multiline/show.1"
runcheck multiline
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=papiprobes: colsweep failed: first: a \\ and a \"quote\"]" ] ||
  bad "the reason is not the first line"

# Time: every run bounded so that all of them end inside 40 s; here both
# programs hang, three runs each (the defaults but for the runner).
mkdir -p "$tmp/hang"
shownode IDLE >"$tmp/hang/show.1"
printf 'PROBES_PAPIPROBES=%s\n' "$build/papiprobes" >"$tmp/hang/conf"
start=$SECONDS
runcheck hang PAPISTUB_HANG=1
took=$((SECONDS - start))
[ "$status" -eq 0 ] && [ "$calls" = "$DRAIN [Reason=papiprobes: colsweep failed: timed out after 6.67 s]" ] &&
  [ "$took" -lt 25 ] || bad "took $took s"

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
# scontrol, given an empty slurm.conf, cannot show the node.
mkdir -p "$tmp/path.relative/cwd"
: >"$tmp/path.relative/slurm.conf"
for cmd in scontrol mktemp; do
  printf '#!/bin/sh\necho ran >"%s"\nexit 1\n' "$tmp/path.relative/ran" >"$tmp/path.relative/cwd/$cmd"
  chmod 755 "$tmp/path.relative/cwd/$cmd"
done
printf 'PROBES_RUNS=1\nPROBES_PAPIPROBES=%s\nSLURM_CONF=%s\n' "$build/papiprobes" "$tmp/path.relative/slurm.conf" \
  >"$tmp/path.relative/conf"
cwd=$tmp/path.relative/cwd runcheck path.relative PATH=".:cwd" "${OUTSIDE[@]}"
[ "$status" -eq 1 ] && [ ! -e "$tmp/path.relative/ran" ] && [ "$probes" = 0 ] &&
  [[ $err == "papiprobes-healthcheck: scontrol cannot show node n1: "* ]] ||
  bad "a command of the starting folder ran, or another than Slurm's scontrol"

# The Prometheus file from the same runs, beside nothing else; SLURM_CONF
# from the settings reaches scontrol.
mkdir -p "$tmp/prom/collector"
shownode IDLE >"$tmp/prom/show.1"
cat >"$tmp/prom/conf" <<EOF
PROBES_PAPIPROBES=$build/papiprobes
PROBES_RUNS=2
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

# No settings file: the defaults, three runs of each of the two programs
# (with the runner beside the script as installed: none here).
mkdir -p "$tmp/defaults"
shownode IDLE >"$tmp/defaults/show.1"
mkdir -p "$tmp/prefix/share/papiprobes" "$tmp/prefix/bin"
cp "$check" "$tmp/prefix/share/papiprobes/"
ln -s "$build/papiprobes" "$tmp/prefix/bin/papiprobes"
check=$tmp/prefix/share/papiprobes/papiprobes-healthcheck \
  runcheck defaults PROBES_HEALTHCHECK_CONF="$tmp/defaults/conf.missing" "${SOUND[@]}"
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
setting runs.many PROBES_RUNS=21
cannot runs.many "PROBES_RUNS 21 of 2 programs is 42 runs; at most 40 end in time"
setting programs.bad 'PROBES_PROGRAMS="colsweep --simulate"'
cannot programs.bad "PROBES_PROGRAMS: unknown program '--simulate'"
setting programs.none 'PROBES_PROGRAMS=" "'
cannot programs.none "PROBES_PROGRAMS names no program"
setting runner.missing "PROBES_PAPIPROBES=$tmp/nosuch/papiprobes"
cannot runner.missing "no runner at $tmp/nosuch/papiprobes"
setting conf.writable PROBES_RUNS=1
chmod 664 "$tmp/conf.writable/conf"
cannot conf.writable "the settings $tmp/conf.writable/conf may be changed by others than their owner (mode 664)"
mkdir -p "$tmp/conf.folder/conf"
cannot conf.folder "cannot read the settings $tmp/conf.folder/conf"
setting node.bad PROBES_RUNS=1
cannot node.bad "not a node name: '-n1'" SLURMD_NODENAME=-n1
setting slurm.down PROBES_RUNS=1
cannot slurm.down \
  "scontrol cannot show node n1: slurm_load_node error: Unable to contact slurm controller (connect failure)" FAKE_DOWN=1
if [ "$(id -u)" -eq 0 ]; then
  setting conf.owner PROBES_RUNS=1
  chown 65534 "$tmp/conf.owner/conf"
  cannot conf.owner "the settings $tmp/conf.owner/conf belong to user 65534, not to root"
fi

[ "$failures" -eq 0 ] || exit 1
echo "ok: the health check's decisions"
