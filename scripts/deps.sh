#!/usr/bin/env bash
# Installs the Debian packages a purpose (build or test) needs and this
# machine lacks. Asks apt only when something is missing; uses sudo when
# not run as root. While another apt or dpkg holds the package manager's
# locks (an unattended upgrade, say) it waits, up to DEPS_LOCK_WAIT seconds
# (300 by default), and says so on standard error.
set -euo pipefail

build_pkgs=(g++ cmake make pkg-config libpapi-dev nlohmann-json3-dev)
# papiprobes run --simulate runs valgrind, whose headers build its library.
build_pkgs+=(valgrind)
# Tests add GoogleTest, valgrind and gdb for the counting-window checks, and the
# tools that render manual pages and build and inspect the Debian package.
# librocm-smi-dev brings the ROCm SMI library under the name PAPI's rocm_smi
# component opens (librocm_smi64.so), as Slurm's GPU plugin does on a cluster
# node, so the real-PAPI tests see any line that component writes.
test_pkgs=("${build_pkgs[@]}" libgtest-dev valgrind gdb binutils groff-base man-db dpkg-dev file
  librocm-smi-dev)

# lintian judges the Debian package; rpm's rpmbuild makes the RPM.
test_pkgs+=(lintian rpm)

# The runner's tests compile a German locale from the locale sources.
test_pkgs+=(locales)
# The cluster test starts a private Slurm with munge; jq reads the
# documents its job leaves.
test_pkgs+=(slurm-wlm munge jq)
# The HTML pages are opened in headless Chromium and checked by tidy and python3.
test_pkgs+=(chromium tidy python3)
# The metrics test scrapes a node_exporter of its own with curl.
test_pkgs+=(prometheus-node-exporter curl)

case "${1:-build}" in
  build) want=("${build_pkgs[@]}") ;;
  test) want=("${test_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

lockwait=${DEPS_LOCK_WAIT:-300}
case "$lockwait" in ''|*[!0-9]*) echo "$0: DEPS_LOCK_WAIT must be a number of seconds" >&2; exit 2 ;; esac

# holder LOCKFILE...: "PATH, held by NAME (process PID)" for the first of
# them that some process holds a lock on, from /proc/locks, which anyone may
# read; fails when none is held.
holder() {
  local f dev ino pid
  for f; do
    read -r dev ino < <(stat -c '%Hd %Ld %i' "$f" 2>/dev/null | awk '{ printf "%02x:%02x %s\n", $1, $2, $3 }') || continue
    # Lines of waiters ("->") hold nothing.
    pid=$(awk -v id="$dev:$ino" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$f, held by $(cat "/proc/$pid/comm" 2>/dev/null || echo '?') (process $pid)"
      return 0
    fi
  done
  return 1
}

# waitfor LOCKFILE...: waits while one of them is held, until lockwait
# seconds after the start of the install, saying so once.
deadline=$((SECONDS + lockwait))
waitfor() {
  local held said=
  while held=$(holder "$@"); do
    if [ -z "$said" ]; then
      echo "Waiting for the package manager's lock: $held (up to $((deadline - SECONDS)) s)" >&2
      said=1
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 0
    sleep 1
  done
  [ -z "$said" ] || echo "The package manager's lock is free." >&2
}

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# apt-get update waits for no lock of its own accord; install waits for
# dpkg's (DPkg::Lock::Timeout), which also covers the moment between the
# check here and apt taking it.
waitfor /var/lib/apt/lists/lock
"${sudo[@]}" apt-get update -qq
waitfor /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$(( deadline > SECONDS ? deadline - SECONDS : 0 ))" \
  install -y -qq --no-install-recommends "${missing[@]}"
