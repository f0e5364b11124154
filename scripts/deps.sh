#!/usr/bin/env bash
# Installs the Debian packages a purpose (build or test) needs and this
# machine lacks. Asks apt only when something is missing; uses sudo when
# not run as root. While another apt or dpkg holds the package manager's
# locks (an unattended upgrade, say) it waits, up to DEPS_LOCK_WAIT seconds
# (300 by default), and says so on standard error. No service a package
# carries is started or enabled (see below). Everything it says goes to
# standard error.
#
# To add packages, add a line of their own to the list of their purpose.
set -euo pipefail

build_pkgs=(g++ cmake make pkg-config libpapi-dev nlohmann-json3-dev)
# papiprobes run -c each reads the node's cores and cache domains with hwloc.
build_pkgs+=(libhwloc-dev)
# papiprobes merge parses its documents with simdjson.
build_pkgs+=(libsimdjson-dev)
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

# The tests write fake topologies for -c each with lstopo-no-graphics.
test_pkgs+=(hwloc)
# The runner's tests compile a German locale from the locale sources.
test_pkgs+=(locales)
# The cluster test starts a private Slurm with munge; jq reads the
# documents its job leaves.
test_pkgs+=(slurm-wlm munge jq)
# The HTML pages are opened in headless Chromium and checked by tidy and python3.
test_pkgs+=(chromium tidy python3)
# The metrics test scrapes a node_exporter of its own with curl; promtool
# checks the metrics and the shipped rules, and a Prometheus server of the
# test's own scrapes that node_exporter with the rules loaded.
test_pkgs+=(prometheus-node-exporter curl prometheus)
# The modulefile is loaded by a real Lmod.
test_pkgs+=(lmod)
# The completion test loads the installed completion as bash-completion does.
test_pkgs+=(bash-completion)
# scripts/longest.sh finds where the runner's functions end with Universal Ctags.
test_pkgs+=(universal-ctags)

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

echo "Installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# Packages that carry a service (slurmd, munged, node_exporter) start and
# enable it from their maintainer scripts: a Debian slurmd beside the
# site's Slurm, a node_exporter on the site's port. The install runs under
# a policy-rc.d of this script's (Debian's mechanism, which invoke-rc.d and
# deb-systemd-invoke ask) that refuses every start and logs it; a
# policy-rc.d already there is set aside and put back afterwards, on every
# way out. One such install at a time, so that two never set aside each
# other's. Whatever start-up link the install made is then disabled.
policy=/usr/sbin/policy-rc.d
saved=$policy.papiprobes-saved
mark='# papiprobes deps.sh: refuses every start while it installs'
ours() { [ -f "$policy" ] && grep -qxF "$mark" "$policy"; }

# startlinks: the links that start services at boot, one a line, sorted.
startlinks() {
  { find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.wants/*' -type l || :
    find /etc/rc[0-6S].d -maxdepth 1 -name 'S*' -type l || :; } 2>/dev/null | LC_ALL=C sort
}

# putback: the policy as it was before: ours removed, the one set aside
# (also one a killed run of this script left) in its place again.
putback() {
  if ours; then "${sudo[@]}" rm -f "$policy"; fi
  if [ -e "$saved" ] && [ ! -e "$policy" ]; then "${sudo[@]}" mv "$saved" "$policy"; fi
}

# apt-get update waits for no lock of its own accord; install waits for
# dpkg's (DPkg::Lock::Timeout), which also covers the moment between the
# check here and apt taking it.
waitfor /var/lib/apt/lists/lock
"${sudo[@]}" apt-get update -qq >&2
waitfor /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock
# The policy is put in place only now, after the waits, so that it does not
# hold back another install's services while this one waits for its turn.
lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/tmp
exec 9>"$lockdir/papiprobes-deps.lock"
flock -w "$(( deadline > SECONDS ? deadline - SECONDS : 0 ))" 9 || { echo "$0: another deps.sh holds $lockdir/papiprobes-deps.lock" >&2; exit 1; }
started=$(mktemp)
trap 'putback; rm -f "$started"' EXIT
trap 'exit 1' INT TERM HUP
putback
if [ -e "$saved" ]; then
  echo "$0: $saved, set aside by a deps.sh that did not end, is there beside another $policy; put back the one that belongs" >&2
  exit 1
fi
[ ! -e "$policy" ] || "${sudo[@]}" mv "$policy" "$saved"
# shellcheck disable=SC2016 # the policy's own arguments
printf '#!/bin/sh\n%s\necho "$1 $2" >>%s\ncase "$2" in stop|status) exit 0 ;; esac\nexit 101\n' \
  "$mark" "$started" | "${sudo[@]}" tee "$policy.new" >/dev/null
"${sudo[@]}" chmod 755 "$policy.new"
"${sudo[@]}" mv "$policy.new" "$policy"
before=$(startlinks)

status=0
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$(( deadline > SECONDS ? deadline - SECONDS : 0 ))" \
  install -y -qq --no-install-recommends "${missing[@]}" >&2 || status=$?

# What the packages asked to start and enable, said and undone, also after
# a failed install (a package may have got as far as its own postinst).
kept=$(awk '$2 != "stop" && $2 != "status" { sub(/\.service$/, "", $1); print $1 }' "$started" | LC_ALL=C sort -u | tr '\n' ' ')
[ -z "$kept" ] || echo "deps.sh: kept from starting: ${kept% } (installed and left stopped; the tests start their own)" >&2
units=() scripts=()
while read -r link; do
  case "$link" in
    /etc/systemd/system/*) units+=("$(basename "$link")") ;;
    /etc/rc*) name=$(basename "$link"); scripts+=("${name#S[0-9][0-9]}") ;;
  esac
done < <(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(startlinks))
if [ ${#units[@]} -gt 0 ] && command -v systemctl >/dev/null; then
  "${sudo[@]}" systemctl disable --quiet "${units[@]}" >&2 || echo "deps.sh: systemctl disable ${units[*]} failed" >&2
fi
for name in ${scripts[@]+"${scripts[@]}"}; do
  "${sudo[@]}" update-rc.d "$name" disable >/dev/null 2>&1 || echo "deps.sh: update-rc.d $name disable failed" >&2
done
all=$(printf '%s\n' ${units[@]+"${units[@]}"} ${scripts[@]+"${scripts[@]}"} | sed 's/\.service$//' | LC_ALL=C sort -u | tr '\n' ' ')
[ -z "${all// /}" ] || echo "deps.sh: disabled what the install enabled: ${all% }" >&2
exit "$status"
