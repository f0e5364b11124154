#!/usr/bin/env bash
# The health check under a real slurmd: the private Slurm (slurmlib.sh)
# runs a small wrapper as its HealthCheckProgram every few seconds, with
# the environment slurmd gives (PATH and SLURMD_NODENAME); the wrapper
# adds the settings' path and the PAPI stand-in with the figures of the
# moment, and logs each check: when it started and ended, its status and
# how many probe processes it ran; once the file hc/pmu is there, in a
# mount namespace where Linux shows a PMU. A logger of the test's own, first on
# the PATH the wrapper gives, logs what would go to syslog. Every daemon is
# stopped by the PID started here, on every way out.
#
#   healthcheck-slurm.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=SCRIPTDIR/../support/slurmlib.sh
. "$(dirname "$0")/../support/slurmlib.sh"
needslurm probeshc sbatch squeue scancel
job=
beforestop() { [ -n "$job" ] && timeout 10 scancel "$job" 2>/dev/null; }
mkdir -p "$tmp/hc/bin" "$tmp/log"
cat >"$tmp/hc/bin/logger" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>$tmp/hc/syslog
EOF
chmod 755 "$tmp/hc/bin/logger"

SOUND='export PAPISTUB_COUNTS=20971520,4 PAPISTUB_CLOCK=1000000,1500000'
OUTSIDE='export PAPISTUB_COUNTS=62914560,4 PAPISTUB_CLOCK=1000000,1500000'
figures() { echo "$1" >"$tmp/hc/figures"; }
figures "$SOUND"

cat >"$tmp/hc/wrapper" <<EOF
#!/bin/bash
[ -e $tmp/hc/env ] || tr '\\0' '\\n' </proc/\$\$/environ >$tmp/hc/env
export PROBES_HEALTHCHECK_CONF=$tmp/hc/healthcheck.conf
export PROBES_HEALTHCHECK_LOCK=$tmp/hc/lock
export PATH=$tmp/hc/bin:\${PATH:-/usr/bin:/bin}
export LD_PRELOAD=$build/tests/libpapistub.so
export PAPISTUB_RUNFILE=$tmp/hc/runs.\$\$
. $tmp/hc/figures
start=\$(date +%s.%N)
status=0
if [ -e $tmp/hc/pmu ]; then
  unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none /sys/bus/event_source/devices &&
    mkdir /sys/bus/event_source/devices/cpu && exec "\$0"' $src/cluster/papiprobes-healthcheck \
    2>>$tmp/log/healthcheck.err || status=\$?
else
  $src/cluster/papiprobes-healthcheck 2>>$tmp/log/healthcheck.err || status=\$?
fi
echo "\$start \$(date +%s.%N) \$status \$(cat $tmp/hc/runs.\$\$ 2>/dev/null || echo 0)" >>$tmp/hc/log
rm -f $tmp/hc/runs.\$\$
exit \$status
EOF
chmod 755 "$tmp/hc/wrapper"
cat >"$tmp/hc/healthcheck.conf" <<EOF
PROBES_PAPIPROBES=$build/papiprobes
PROBES_PROGRAMS=colsweep
PROBES_RUNS=2
PROBES_CPUS=none
PROBES_PROM=$tmp/hc/papiprobes.prom
PROBES_RESUME_AFTER=3
PROBES_STATE_DIR=$tmp/hc/state
SLURM_CONF=$tmp/slurm.conf
EOF
: >"$tmp/hc/log"

INTERVAL=3
startslurm "HealthCheckProgram=$tmp/hc/wrapper" "HealthCheckInterval=$INTERVAL" "HealthCheckNodeState=ANY"

# The node's reason, without Slurm's [user@time].
reason() {
  timeout 5 scontrol show node "$host" | sed -n 's/^ *Reason=\(.*\) \[[^]]*\]$/\1/p'
}
# Checks that ended since the given time (date +%s.%N).
checkssince() { awk -v t="$1" '$1 >= t { n++ } END { print n + 0 }' "$tmp/hc/log"; }
# Waits up to 60 s, twenty intervals, for a condition.
within() {
  local what=$1 end=$((SECONDS + 60))
  shift
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" && return
    sleep 0.5
  done
  fail "$what: not within 60 s; state $(timeout 5 sinfo -h -n "$host" -o %T), reason '$(reason)';" \
    "checks:"$'\n'"$(tail -n 5 "$tmp/hc/log")"$'\n'"$(tail -n 5 "$tmp/log/healthcheck.err")"
}
reasonstarts() { [[ $(reason) == "$1"* ]]; }
reasonis() { [ "$(reason)" = "$1" ]; }
checked() { [ "$(checkssince "$1")" -ge "$2" ]; }

# The figures outside: drained, with the program and figure at fault.
within "slurmd runs the health check" checked 0 1
# What slurmd gives the check: its node's name, at most a PATH besides,
# and no SLURM_CONF.
given=$(cut -d= -f1 "$tmp/hc/env" | sort | tr '\n' ' ')
[[ $given == "SLURMD_NODENAME " || $given == "PATH SLURMD_NODENAME " ]] ||
  fail "slurmd gave the check: $(cat "$tmp/hc/env")"
grep -qx "SLURMD_NODENAME=$host" "$tmp/hc/env" || fail "slurmd named another node: $(cat "$tmp/hc/env")"
figures "$OUTSIDE"
within "the node drained by the check" nodeis drained
within "the check's reason" reasonstarts "papiprobes: out colsweep"
[ "$(reason)" = "papiprobes: out colsweep l1_dcm_per_element median 3 outside 0.9 to 2.5" ] ||
  fail "drained with reason '$(reason)'"
grep -qx 'papiprobes_figure_outside{program="colsweep",figure="l1_dcm_per_element"} 1' "$tmp/hc/papiprobes.prom" ||
  fail "the metrics do not hold the run that drained the node: $(cat "$tmp/hc/papiprobes.prom")"

# Normal figures again: still drained after one sound check, the reason
# saying so; one check outside starts the count again, and only three
# sound ones in a row resume the node: it does not flap.
L1="papiprobes: out colsweep l1_dcm_per_element median 3 outside 0.9 to 2.5"
figures "$SOUND"
within "one sound check counted" reasonstarts "$L1; passed 1 of 3 checks to resume"
nodeis drained || fail "resumed after one sound check"
figures "$OUTSIDE"
within "the count started again" reasonis "$L1"
nodeis drained || fail "the node is $(timeout 5 sinfo -h -n "$host" -o %T) after a check outside"
figures "$SOUND"
within "one sound check counted again" reasonstarts "$L1; passed 1 of 3 checks to resume"
within "two sound checks counted" reasonstarts "$L1; passed 2 of 3 checks to resume"
nodeis drained || fail "resumed after two sound checks"
within "the node resumed by the check" nodeis idle
[ -z "$(reason)" ] || fail "idle, yet with reason '$(reason)'"
[ ! -e "$tmp/hc/state/$host" ] || fail "the count outlives the resume: $(cat "$tmp/hc/state/$host")"
[ "$(stat -c %a "$tmp/hc/state")" = 700 ] || fail "the state folder has mode $(stat -c %a "$tmp/hc/state")"

# Drained by hand: several checks later, still drained with that reason,
# though the figures are sound.
timeout 10 scontrol update "NodeName=$host" State=DRAIN Reason=maintenance
t=$(date +%s.%N)
within "three checks after the admin's drain" checked "$t" 3
nodeis drained && [ "$(reason)" = maintenance ] ||
  fail "the admin's drain became $(timeout 5 sinfo -h -n "$host" -o %T) with reason '$(reason)'"
timeout 10 scontrol update "NodeName=$host" State=RESUME
within "the node resumed by hand" nodeis idle

# A job on the node: checks run meanwhile, but no probe, though the
# figures are outside once it runs.
job=$(cd "$tmp" && timeout 20 sbatch --parsable --time=2 --output=/dev/null --wrap "sleep 40")
jobruns() { [ "$(timeout 5 squeue -h -j "$job" -o %T)" = RUNNING ]; }
within "job $job running" jobruns
figures "$OUTSIDE"
t=$(date +%s.%N)
within "two checks while job $job runs" checked "$t" 2
jobruns || fail "job $job ended before two checks"
probed=$(awk -v t="$t" '$1 >= t && $4 != 0' "$tmp/hc/log")
[ -z "$probed" ] || fail "probes ran while job $job ran: $probed"
awk -v t="$t" '$1 >= t && $3 != 0' "$tmp/hc/log" | grep . && fail "a check failed while the job ran"
nodeis allocated || nodeis mixed || fail "the node running job $job is $(timeout 5 sinfo -h -n "$host" -o %T)"
figures "$SOUND"
timeout 10 scancel "$job"
job=
within "the job ended" nodeis idle

# A failure in the program's own words, a backslash among them, reaches
# Slurm's reason as they are, a double quote at the end as a single one
# (scontrol would take it off): a program of the test's own beside a copy
# of the runner, where the runner looks first. The check knows its own
# drain as Slurm keeps it, and drains only once.
mkdir "$tmp/runner"
cp "$build/papiprobes" "$tmp/runner/"
printf '#!/bin/sh\necho %s >&2\nexit 1\n' "'a \\ said \"no\"'" >"$tmp/runner/colsweep"
chmod 755 "$tmp/runner/colsweep"
sed -i "s|^PROBES_PAPIPROBES=.*|PROBES_PAPIPROBES=$tmp/runner/papiprobes|" "$tmp/hc/healthcheck.conf"
within "the node drained for the failure" reasonstarts "papiprobes: fail colsweep"
nodeis drained || fail "the node is $(timeout 5 sinfo -h -n "$host" -o %T) with reason '$(reason)'"
[ "$(reason)" = "papiprobes: fail colsweep: a \\ said 'no'" ] || fail "drained with reason '$(reason)'"
# sinfo -R shows the reason's first 20 characters, enough to tell a
# failure and its program; with -o "%N %E", the whole reason.
[ "$(timeout 5 sinfo -R -h -n "$host" | cut -c1-20)" = "papiprobes: fail col" ] ||
  fail "sinfo -R shows: $(timeout 5 sinfo -R -h -n "$host")"
[ "$(timeout 5 sinfo -R -h -n "$host" -o "%N %E")" = "$host $(reason)" ] ||
  fail "sinfo -R -o '%N %E' shows: $(timeout 5 sinfo -R -h -n "$host" -o "%N %E")"
# Drained once: Slurm's time of the drain stays over three more checks.
since() { timeout 5 scontrol show node "$host" | sed -n 's/^ *Reason=.* \[\([^]]*\)\]$/\1/p'; }
drainedat=$(since)
t=$(date +%s.%N)
within "three checks after the drain" checked "$t" 3
[ "$(since)" = "$drainedat" ] || fail "drained again: [$drainedat] became [$(since)]"
[ "$(grep -c "^-t papiprobes -- drained node $host: papiprobes: fail colsweep" "$tmp/hc/syslog")" = 1 ] ||
  fail "not one drain for the failure in syslog: $(cat "$tmp/hc/syslog")"
grep -qx -- "-t papiprobes -- resumed node $host, drained for: papiprobes: out colsweep l1_dcm_per_element median 3 outside 0.9 to 2.5" \
  "$tmp/hc/syslog" || fail "the resume is not in syslog: $(cat "$tmp/hc/syslog")"

# One check at a time: while the test holds the checks' lock, slurmd's
# checks start and do nothing, though the figures are sound again.
exec {hold}>>"$tmp/hc/lock"
flock -n "$hold" || fail "the checks' lock is taken"
sed -i "s|^PROBES_PAPIPROBES=.*|PROBES_PAPIPROBES=$build/papiprobes|" "$tmp/hc/healthcheck.conf"
t=$(date +%s.%N)
within "three checks while the lock is held" checked "$t" 3
probed=$(awk -v t="$t" '$1 >= t && ($4 != 0 || $3 != 0)' "$tmp/hc/log")
[ -z "$probed" ] || fail "a check probed or failed while another held the lock: $probed"
nodeis drained || fail "the node is $(timeout 5 sinfo -h -n "$host" -o %T) while the lock is held"

# By hand, beside them (a lock of its own): a dry run says what it would
# do, and does not; with a Slurm that cannot answer (a slurm.conf whose
# controller port nobody listens on), the check probes, writes the
# metrics and exits 0, and leaves the node to the next check. It looks
# for slurmstepd then, so it runs in a PID namespace of its own (where it
# can), blind to other Slurms' jobs on this machine.
byhand() {
  ${privateproc[@]+"${privateproc[@]}"} env -i PATH=/usr/bin:/bin SLURMD_NODENAME="$host" PROBES_HEALTHCHECK_CONF="$1" \
    PROBES_HEALTHCHECK_LOCK="$tmp/hc/lock.byhand" LD_PRELOAD="$build/tests/libpapistub.so" \
    PAPISTUB_RUNFILE="$tmp/hc/runs.byhand" PAPISTUB_COUNTS=20971520,4 PAPISTUB_CLOCK=1000000,1500000 \
    "$src/cluster/papiprobes-healthcheck" "${@:2}"
}
out=$(byhand "$tmp/hc/healthcheck.conf" --dry-run 2>&1) || fail "the dry run failed: $out"
grep -qx "passed 1 of 3 checks to resume" <<<"$out" && grep -q "^would run: scontrol update NodeName=$host State=DRAIN 'Reason=papiprobes: fail colsweep: .*; passed 1 of 3 checks to resume'$" <<<"$out" ||
  fail "the dry run does not say it would count the check: $out"
[ ! -e "$tmp/hc/state/$host" ] || fail "the dry run kept a count"
nodeis drained && [ ! -e "$tmp/hc/down.prom" ] || fail "the dry run changed the node"
sed "s/^SlurmctldPort=.*/SlurmctldPort=$(freeport "$ctlport" "$dport")/" "$SLURM_CONF" >"$tmp/hc/down.slurm.conf"
sed -e "s|^SLURM_CONF=.*|SLURM_CONF=$tmp/hc/down.slurm.conf|" -e "s|^PROBES_PROM=.*|PROBES_PROM=$tmp/hc/down.prom|" \
  "$tmp/hc/healthcheck.conf" >"$tmp/hc/down.conf"
rm -f "$tmp/hc/runs.byhand"
status=0
privateproc=(unshare --pid --fork --kill-child --mount-proc)
"${privateproc[@]}" true 2>/dev/null || privateproc=()
err=$(byhand "$tmp/hc/down.conf" 2>&1 >/dev/null) || status=$?
privateproc=()
[ "$status" = 0 ] && [[ $err == *"scontrol cannot show node $host"*"the probes run, and the next check acts" ]] &&
  [ "$(cat "$tmp/hc/runs.byhand" 2>/dev/null)" = 2 ] &&
  grep -qx 'papiprobes_runs_completed{program="colsweep"} 2' "$tmp/hc/down.prom" ||
  fail "with Slurm unable to answer: status $status, $err, runs $(cat "$tmp/hc/runs.byhand" 2>/dev/null)"
nodeis drained || fail "the check changed the node while Slurm could not answer"

# The lock given back, the next checks resume the node.
exec {hold}>&-
within "the node resumed once the lock is free" nodeis idle

# Counters held by another program, where Linux shows a PMU: the node is
# left as it is, syslog and the metrics say why.
touch "$tmp/hc/pmu"
figures "export PAPISTUB_START=-8"
t=$(date +%s.%N)
within "two checks on counters held elsewhere" checked "$t" 2
nodeis idle && [ -z "$(reason)" ] || fail "counters held elsewhere made the node $(timeout 5 sinfo -h -n "$host" -o %T)"
grep -q "^-t papiprobes -- left node $host as it is, its counters held by another program: papiprobes: busy colsweep" \
  "$tmp/hc/syslog" || fail "syslog does not say the node was left as it is: $(tail -n 3 "$tmp/hc/syslog")"
grep -qx 'papiprobes_failure_reason{program="colsweep",reason="counters_busy"} 1' "$tmp/hc/papiprobes.prom" ||
  fail "the metrics do not say counters_busy: $(grep reason "$tmp/hc/papiprobes.prom")"
rm -f "$tmp/hc/pmu"

echo "ok: the health check drained, resumed and left alone node $host ($(wc -l <"$tmp/hc/log") checks)"
