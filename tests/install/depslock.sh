#!/usr/bin/env bash
# scripts/deps.sh while another process holds a lock of the package
# manager: it says so on standard error, waits until the lock is free (or
# its limit is up), and only then runs apt-get. It runs in a mount
# namespace of its own, where private files stand in for the lock files,
# a private layer lies over /usr/sbin (where deps.sh puts its policy-rc.d)
# and apt-get and dpkg-query are stand-ins that log their calls: the
# machine's own package state, locks and policy are never touched.
#
#   depslock.sh SOURCE_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP: a mount namespace of its own for the lock files needs root and unshare; this runs as $(id -un)"
  exit 0
fi
if [ -z "${DEPSLOCK_NAMESPACE:-}" ]; then
  # In a chroot (a package build's) / is no mount point, so its mounts
  # cannot be made private, and bind mounts there could reach the host's.
  if ! why=$(unshare --mount --propagation private true 2>&1); then
    echo "SKIP: no private mount namespace here for the lock files: $why"
    exit 0
  fi
  exec unshare --mount --propagation private env DEPSLOCK_NAMESPACE=1 "$0" "$@"
fi

# The lock's holders are stopped, and tmp removed, on every way out.
# shellcheck source=SCRIPTDIR/../support/daemons.sh
. "$(dirname "$0")/../support/daemons.sh"
# shellcheck source=SCRIPTDIR/../support/overlay.sh
. "$(dirname "$0")/../support/overlay.sh"
tmp=$(mktemp -d)
holder=
overlay "$tmp" /usr/sbin || { echo "SKIP: no private overlay layer over /usr/sbin can be mounted here"; exit 0; }

# deps.sh's own lock (one deps.sh at a time) private too, so that copies
# of this test, or another test of deps.sh, running beside it do not wait
# on each other.
[ ! -d /run/lock ] || mount -t tmpfs tmpfs /run/lock

locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)
mkdir -p "$tmp/locks" "$tmp/bin"
for f in "${locks[@]}"; do
  [ -e "$f" ] || { echo "SKIP: $f does not exist here"; exit 0; }
  private=$tmp/locks/$(basename "$(dirname "$f")")-$(basename "$f")
  : >"$private"
  mount --bind "$private" "$f"
done
# Every package missing, and an apt-get that logs when it ran, its
# arguments, and whether the lock's holder was still there.
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
cat >"$tmp/bin/apt-get" <<'EOF'
#!/bin/sh
if [ -n "$HOLDER" ] && kill -0 "$HOLDER" 2>/dev/null; then state=held; else state=free; fi
echo "$state $*" >>"$APTLOG"
EOF
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get"

# hold FILE: a write lock on FILE, as dpkg and apt take it (fcntl), from a
# process of its own, until release ends it.
hold() {
  rm -f "$tmp/held"
  perl -e 'use Fcntl; open(my $f, "+<", $ARGV[0]) or die "$ARGV[0]: $!";
           fcntl($f, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0)) or die "lock: $!";
           $| = 1; print "held\n"; sleep 600;' "$1" >"$tmp/held" &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 300); do [ -s "$tmp/held" ] && return; sleep 0.1; done
  fail "no lock on $1"
}

release() { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true; }

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# deps LIMIT: runs deps.sh with that limit; its standard error in $tmp/err.
deps() {
  local status=0
  rm -f "$tmp/apt.log" "$tmp/err"
  start=$SECONDS
  PATH=$tmp/bin:$PATH APTLOG=$tmp/apt.log HOLDER=$holder DEPS_LOCK_WAIT=$1 \
    timeout 300 "$src/scripts/deps.sh" build >/dev/null 2>"$tmp/err" || status=$?
  took=$((SECONDS - start))
  [ $status -eq 0 ] || bad "deps.sh failed: $(cat "$tmp/err")"
  return $status
}

# Nobody holds a lock: not a word about waiting, straight to apt-get.
deps 30
! grep -qv '^Installing: ' "$tmp/err" || bad "with every lock free: $(cat "$tmp/err")"
grep -q '^free update' "$tmp/apt.log" && grep -q '^free -o DPkg::Lock::Timeout=[0-9]* install ' "$tmp/apt.log" ||
  bad "with every lock free apt-get ran as: $(cat "$tmp/apt.log")"

# Each lock held until deps.sh has said so, then let go: deps.sh names it
# and its holder, waits it out, and leaves apt the rest of its limit for
# dpkg's lock (a limit far above the wait, however busy the machine).
for f in /var/lib/apt/lists/lock /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock; do
  hold "$f"
  # The last run's log and words go before the next starts, not in it: a
  # loop that looked before the background run removed them would read
  # the last run's install and let the lock go at once.
  rm -f "$tmp/apt.log" "$tmp/err"
  deps 300 &
  job=$!
  # Until it says so, or runs what comes after the wait without a word
  # (apt-get update after the lists' lock, install after dpkg's), or ends.
  after=install
  [ "$f" != /var/lib/apt/lists/lock ] || after=update
  for _ in $(seq 1200); do
    grep -q "^Waiting for" "$tmp/err" 2>/dev/null || grep -q " $after " "$tmp/apt.log" 2>/dev/null ||
      ! kill -0 "$job" 2>/dev/null && break
    sleep 0.1
  done
  release
  wait "$job" || bad "$f held: deps.sh failed"
  grep -qx "Waiting for the package manager's lock: $f, held by perl (process $holder) (up to [0-9]* s)" "$tmp/err" &&
    grep -qx "The package manager's lock is free." "$tmp/err" || bad "$f held: deps.sh said: $(cat "$tmp/err")"
  grep -q ' update -qq$' "$tmp/apt.log" || bad "$f held: apt-get ran as: $(cat "$tmp/apt.log")"
  [ "$f" != /var/lib/apt/lists/lock ] || grep -q '^free update' "$tmp/apt.log" ||
    bad "apt-get update ran while $f was held"
  grep -Eq '^free -o DPkg::Lock::Timeout=(2[0-9][0-9]|300) install ' "$tmp/apt.log" ||
    bad "$f held: apt-get install ran as: $(cat "$tmp/apt.log")"
done

# Held past the limit: deps.sh waits no longer than that and leaves apt no
# time of its own, so apt's own refusal ends the run.
hold /var/lib/dpkg/lock-frontend
deps 2
grep -q "^Waiting for the package manager's lock: /var/lib/dpkg/lock-frontend" "$tmp/err" ||
  bad "held past the limit: deps.sh said: $(cat "$tmp/err")"
grep -q '^held -o DPkg::Lock::Timeout=0 install ' "$tmp/apt.log" ||
  bad "held past the limit: apt-get ran as: $(cat "$tmp/apt.log")"
[ "$took" -le 30 ] || bad "held past a limit of 2 s, deps.sh took $took s"
release

# The holder found on any device: /proc/locks gives the device in
# hexadecimal, stat in decimal, and they differ in both parts only where
# each is above 9; /tmp may lie on a device where they do not (8:1). So
# stat and /proc/locks read as on device 300:12 ("12c:0c"), the lock held
# for real; last, as the stand-in /proc/locks stays.
hold /var/lib/dpkg/lock-frontend
ino=$(stat -c %i /var/lib/dpkg/lock-frontend)
realstat=$(command -v stat)
cat >"$tmp/bin/stat" <<EOF
#!/bin/sh
[ "\$1 \$2" = "-c %Hd %Ld %i" ] && exec $realstat -c '300 12 %i' "\$3"
exec $realstat "\$@"
EOF
chmod +x "$tmp/bin/stat"
echo "1: POSIX  ADVISORY  WRITE $holder 12c:0c:$ino 0 EOF" >"$tmp/proclocks"
mount --bind "$tmp/proclocks" /proc/locks
deps 2
grep -qx "Waiting for the package manager's lock: /var/lib/dpkg/lock-frontend, held by perl (process $holder) (up to [0-9]* s)" "$tmp/err" ||
  bad "held on device 300:12: deps.sh said: $(cat "$tmp/err")"
release

[ $fail -eq 0 ] && echo "ok: deps.sh waits for the package manager's locks"
exit $fail
