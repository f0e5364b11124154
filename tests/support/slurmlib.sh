# shellcheck shell=bash
# Sourced, after daemons.sh, by the tests that need a private single-node
# Slurm: munged, slurmctld and slurmd of its own, with key, socket, ports,
# state, spool and logs in $tmp, so nothing of a system-wide Slurm or
# munge is used or touched. The daemons talk over loopback addresses, so
# the test needs no name resolution for the host name, which containers
# and minimal images often lack; every client call is bounded, since one
# that cannot reach its daemon may wait for ever.

# shellcheck source-path=SCRIPTDIR source=daemons.sh
. "${BASH_SOURCE[0]%/*}/daemons.sh"
host=$(hostname -s)

# Ends the test with a SKIP line where it cannot run, fails it where a tool
# is missing, and makes tmp: needslurm NAME TOOL... (tmp is /tmp/NAME.*).
needslurm() {
  local name=$1
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the private Slurm needs root: slurmd runs as root to start jobs, and its daemons" \
         "run here with SlurmUser=root; this test runs as $(id -un)"
    exit 0
  fi
  # slurmd sets up its cgroup plugin as it starts, and ends where no cgroup
  # file system is mounted (a package build's chroot, say).
  if ! mountpoint -q /sys/fs/cgroup 2>/dev/null; then
    echo "SKIP: slurmd needs a cgroup file system, and none is mounted on /sys/fs/cgroup here"
    exit 0
  fi
  PATH=$PATH:/usr/sbin:/sbin
  needtools munged mungekey slurmctld slurmd sinfo scontrol "$@"
  tmp=$(mktemp -d "/tmp/$name.XXXXXX")
}

# Starts the three daemons and waits until the node is idle; the lines
# given are added to slurm.conf. Sets SLURM_CONF (exported), ctlport, dport.
startslurm() {
  mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/log"
  # munged refuses a socket below a folder that not everyone may search.
  chmod 755 "$tmp" "$tmp/munge"

  # munged with a key made for this test alone.
  mungekey --create --keyfile="$tmp/munge/munge.key"
  local socket=$tmp/munge/munge.socket
  munged --foreground --key-file="$tmp/munge/munge.key" --socket="$socket" \
    --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munged.seed" \
    --log-file="$tmp/log/munged.log" >"$tmp/log/munged.out" 2>&1 &
  pids+=($!)
  await "${pids[-1]}" munged test -S "$socket"

  ctlport=$(freeport) || fail "no free port"
  dport=$(freeport "$ctlport") || fail "no free port"
  local node
  node=$(timeout 20 slurmd -C | head -n 1)
  case "$node" in NodeName=*) ;; *) fail "slurmd -C gave no node line: $node" ;; esac
  export SLURM_CONF=$tmp/slurm.conf
  cat >"$SLURM_CONF" <<CONF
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
CONF
  printf '%s\n' "$@" >>"$SLURM_CONF"
  cat >>"$SLURM_CONF" <<CONF
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=probes Nodes=$host Default=YES MaxTime=10 State=UP
CONF
  : >"$tmp/plugstack.conf"

  slurmctld -D -f "$SLURM_CONF" >"$tmp/log/slurmctld.out" 2>&1 &
  pids+=($!)
  await "${pids[-1]}" slurmctld timeout 5 scontrol ping
  slurmd -D -f "$SLURM_CONF" >"$tmp/log/slurmd.out" 2>&1 &
  pids+=($!)
  await "${pids[-1]}" slurmd nodeis idle
}

# Whether the node's state, as sinfo gives it (%T: idle, drained, ...), is
# the one given.
nodeis() { [ "$(timeout 5 sinfo -h -n "$host" -o %T)" = "$1" ]; }
