# shellcheck shell=bash
# Sourced by the tests that start daemons of their own: the tools they
# need, the PIDs they started, stopped on every way out, free ports,
# bounded waits, and a failure that shows the daemons' logs. The test sets
# tmp (its temporary folder, removed at the end; logs in $tmp/log), starts
# every daemon in the background and appends $! to pids. A test with
# something to end before the daemons stop (a job, a browser's process
# group) defines beforestop.
tmp=${tmp:-}
pids=()
beforestop() { :; }

stopall() {
  set +e
  beforestop
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    running "$pid" || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do running "$pid" || break; sleep 0.2; done
    running "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -z "$tmp" ] || rm -rf "$tmp"
}
trap stopall EXIT
trap 'exit 1' INT TERM HUP

# Whether pid is still a live child of this shell. Bash reaps a child
# that exits at once, and its PID may then be another process's: that one
# is no child of this shell.
running() {
  local state parent
  read -r state parent _ < <(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$parent" = $$ ] && [ "$state" != Z ]
}

# Fails the test where a tool it needs is missing: needtools TOOL...
needtools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool not found; scripts/deps.sh test installs it"; exit 1; }
  done
}

fail() {
  echo "FAIL: $*"
  for log in "$tmp"/log/*; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
  done
  exit 1
}

# A high TCP port nothing here has open, and not one of those given.
freeport() {
  local p
  for _ in $(seq 200); do
    p=$((40000 + RANDOM % 20000))
    case " $* " in *" $p "*) continue ;; esac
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
