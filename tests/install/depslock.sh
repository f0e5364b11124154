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

# hold FILE SECONDS: a write lock on FILE, as dpkg and apt take it (fcntl),
# for SECONDS, from a process of its own.
hold() {
  perl -e 'use Fcntl; open(my $f, "+<", $ARGV[0]) or die "$ARGV[0]: $!";
           fcntl($f, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0)) or die "lock: $!";
           $| = 1; print "held\n"; sleep $ARGV[1];' "$1" "$2" >"$tmp/held" &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 50); do [ -s "$tmp/held" ] && return; sleep 0.1; done
  fail "no lock on $1"
}

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# deps LIMIT: runs deps.sh with that limit; its standard error in $tmp/err.
deps() {
  rm -f "$tmp/apt.log"
  start=$SECONDS
  PATH=$tmp/bin:$PATH APTLOG=$tmp/apt.log HOLDER=$holder DEPS_LOCK_WAIT=$1 \
    timeout 60 "$src/scripts/deps.sh" build >/dev/null 2>"$tmp/err" || bad "deps.sh failed: $(cat "$tmp/err")"
  took=$((SECONDS - start))
}

# Nobody holds a lock: not a word about waiting, straight to apt-get.
deps 30
! grep -qv '^Installing: ' "$tmp/err" || bad "with every lock free: $(cat "$tmp/err")"
grep -q '^free update' "$tmp/apt.log" && grep -q '^free -o DPkg::Lock::Timeout=[0-9]* install ' "$tmp/apt.log" ||
  bad "with every lock free apt-get ran as: $(cat "$tmp/apt.log")"

# Each lock held for 2 s: deps.sh names it and its holder, waits it out,
# and leaves apt the rest of its limit for dpkg's lock.
for f in /var/lib/apt/lists/lock /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock; do
  hold "$f" 2
  deps 30
  wait "$holder" || true
  grep -qx "Waiting for the package manager's lock: $f, held by perl (process $holder) (up to [0-9]* s)" "$tmp/err" &&
    grep -qx "The package manager's lock is free." "$tmp/err" || bad "$f held: deps.sh said: $(cat "$tmp/err")"
  grep -q ' update -qq$' "$tmp/apt.log" || bad "$f held: apt-get ran as: $(cat "$tmp/apt.log")"
  [ "$f" != /var/lib/apt/lists/lock ] || grep -q '^free update' "$tmp/apt.log" ||
    bad "apt-get update ran while $f was held"
  grep -Eq '^free -o DPkg::Lock::Timeout=(2[0-9]|30) install ' "$tmp/apt.log" ||
    bad "$f held: apt-get install ran as: $(cat "$tmp/apt.log")"
done

# Held past the limit: deps.sh waits no longer than that and leaves apt no
# time of its own, so apt's own refusal ends the run.
hold /var/lib/dpkg/lock-frontend 20
deps 2
grep -q "^Waiting for the package manager's lock: /var/lib/dpkg/lock-frontend" "$tmp/err" ||
  bad "held past the limit: deps.sh said: $(cat "$tmp/err")"
grep -q '^held -o DPkg::Lock::Timeout=0 install ' "$tmp/apt.log" ||
  bad "held past the limit: apt-get ran as: $(cat "$tmp/apt.log")"
[ "$took" -le 5 ] || bad "held past a limit of 2 s, deps.sh took $took s"

[ $fail -eq 0 ] && echo "ok: deps.sh waits for the package manager's locks"
exit $fail
