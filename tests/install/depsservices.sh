#!/usr/bin/env bash
# scripts/deps.sh installs a package that carries a service without
# starting or enabling it, says so, and leaves policy-rc.d as it found it,
# also when the install fails. The package is one the test builds: a
# service with an init script that leaves a mark when it starts, and a
# postinst that enables and starts it as debhelper's do. Everything runs in
# a mount namespace of its own with private layers over /usr, /etc and
# /var, and without the service manager's folder, so the real dpkg installs
# into the private layers and no service of the machine's is touched.
#
#   depsservices.sh SOURCE_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: a mount namespace of its own with private layers needs root, unshare and dpkg-deb; this runs as $(id -un)"
  exit 0
fi
# In a chroot (a package build's) / is no mount point, so its mounts
# cannot be made private, and the layers mounted there could reach the
# host's.
if [ -z "${DEPSSERVICES_CASE:-}" ] && ! why=$(unshare --mount --propagation private true 2>&1); then
  echo "SKIP: no private mount namespace here for the layers: $why"
  exit 0
fi

unit=papiprobes-testsvc
mark=/var/lib/$unit.started

# One case in a fresh namespace, its own private layers under $tmp.
if [ -n "${DEPSSERVICES_CASE:-}" ]; then
  tmp=$DEPSSERVICES_TMP
  # shellcheck source=SCRIPTDIR/../support/overlay.sh
  . "$(dirname "$0")/../support/overlay.sh"
  overlay "$tmp" /usr /etc /var || { echo "SKIP: no private overlay layers over /usr, /etc and /var can be mounted here"; exit 0; }
  # Without the service manager's folder, invoke-rc.d and systemctl work on
  # files and never ask a running systemd.
  [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd
  # deps.sh's own lock private too, so that copies of this test and the
  # lock test do not wait on each other.
  [ ! -d /run/lock ] || mount -t tmpfs tmpfs /run/lock
  # The runlevel of a booted machine, so that invoke-rc.d starts what its
  # start links say (in the private layer: the machine's runlevel stays).
  rm -f /usr/sbin/runlevel
  printf '#!/bin/sh\necho N 2\n' >/usr/sbin/runlevel
  chmod 755 /usr/sbin/runlevel
  policy=/usr/sbin/policy-rc.d
  rm -f "$policy"
  fail=0
  bad() { echo "FAIL: $DEPSSERVICES_CASE: $*"; fail=1; }
  # deps calls deps.sh with every package missing and an apt-get that
  # installs the test's package with the real dpkg, and fails with
  # APT_STATUS after it; its standard error in $tmp/err.
  deps() {
    mkdir -p "$tmp/bin"
    printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
    # shellcheck disable=SC2016 # the stand-in's own expansions
    printf '#!/bin/sh\ncase "$*" in *install*) dpkg -i "%s" >/dev/null || exit 1; exit "${APT_STATUS:-0}" ;; esac\n' \
      "$DEPSSERVICES_DEB" >"$tmp/bin/apt-get"
    chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get"
    status=0
    PATH=$tmp/bin:$PATH timeout 120 "$src/scripts/deps.sh" build >"$tmp/out" 2>"$tmp/err" || status=$?
    [ ! -s "$tmp/out" ] || bad "deps.sh wrote on standard output: $(cat "$tmp/out")"
  }
  # stopped: neither started nor set to start at boot.
  stopped() {
    [ ! -e "$mark" ] || bad "the service was started"
    ! ls /etc/systemd/system/*.wants/$unit.service >/dev/null 2>&1 || bad "the unit is enabled"
    ! ls /etc/rc[2-5].d/S*$unit >/dev/null 2>&1 || bad "the init script starts at boot"
    dpkg-query -W -f='${Status}' $unit 2>/dev/null | grep -q 'install ok installed' || bad "the package was not installed"
    grep -qx "deps.sh: kept from starting: $unit (.*)" "$tmp/err" || bad "no word of the service kept from starting: $(cat "$tmp/err")"
    grep -qx "deps.sh: disabled what the install enabled: $unit" "$tmp/err" || bad "no word of what was disabled: $(cat "$tmp/err")"
    [ ! -e "$policy.papiprobes-saved" ] || bad "a policy-rc.d set aside was left"
  }
  allowall=$'#!/bin/sh\n# the site\'s own\nexit 0'
  case $DEPSSERVICES_CASE in
    fixture)
      # Without deps.sh the package really starts and enables its service,
      # so the other cases can fail.
      dpkg -i "$DEPSSERVICES_DEB" >/dev/null 2>&1
      [ -e "$mark" ] || bad "the package's postinst started nothing"
      ls /etc/systemd/system/*.wants/$unit.service >/dev/null 2>&1 || bad "the package's postinst enabled no unit"
      ls /etc/rc2.d/S*$unit >/dev/null 2>&1 || bad "the package's postinst made no start link" ;;
    nopolicy)
      deps
      [ "$status" -eq 0 ] || bad "deps.sh failed ($status): $(cat "$tmp/err")"
      stopped
      [ ! -e "$policy" ] || bad "deps.sh left a policy-rc.d: $(cat "$policy")" ;;
    sitepolicy)
      # The site's policy-rc.d lets everything start; deps.sh's own refuses
      # while it installs, and the site's is back afterwards.
      printf '%s\n' "$allowall" >"$policy" && chmod 755 "$policy"
      deps
      [ "$status" -eq 0 ] || bad "deps.sh failed ($status): $(cat "$tmp/err")"
      stopped
      [ "$(cat "$policy")" = "$allowall" ] && [ -x "$policy" ] || bad "the site's policy-rc.d is not back: $(cat "$policy" 2>&1)" ;;
    failed)
      printf '%s\n' "$allowall" >"$policy" && chmod 755 "$policy"
      APT_STATUS=100 deps
      [ "$status" -eq 100 ] || bad "a failed install gave status $status"
      stopped
      [ "$(cat "$policy")" = "$allowall" ] || bad "the site's policy-rc.d is not back after a failure: $(cat "$policy" 2>&1)" ;;
  esac
  exit $fail
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The package: a unit and an init script for one service, whose start
# leaves a mark, and a postinst that does what debhelper's does.
root=$tmp/pkg
mkdir -p "$root/DEBIAN" "$root/lib/systemd/system" "$root/etc/init.d"
cat >"$root/DEBIAN/control" <<EOF
Package: $unit
Version: 1.0
Architecture: all
Maintainer: papiprobes tests <tests@localhost>
Description: a service for deps.sh's test
 It leaves $mark when it starts.
EOF
printf '[Unit]\nDescription=deps.sh test service\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
  >"$root/lib/systemd/system/$unit.service"
cat >"$root/etc/init.d/$unit" <<EOF
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $unit
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: deps.sh test service
### END INIT INFO
case "\$1" in start) touch $mark ;; esac
exit 0
EOF
cat >"$root/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  deb-systemd-helper unmask $unit.service >/dev/null || true
  deb-systemd-helper enable $unit.service >/dev/null || true
  update-rc.d $unit defaults >/dev/null
  invoke-rc.d $unit start
fi
EOF
chmod 755 "$root/etc/init.d/$unit" "$root/DEBIAN/postinst"
dpkg-deb --root-owner-group -b "$root" "$tmp/$unit.deb" >/dev/null

fail=0
for c in fixture nopolicy sitepolicy failed; do
  mkdir "$tmp/$c"
  DEPSSERVICES_CASE=$c DEPSSERVICES_DEB=$tmp/$unit.deb DEPSSERVICES_TMP=$tmp/$c unshare --mount --propagation private "$0" "$@" || fail=1
done
[ $fail -eq 0 ] && echo "ok: deps.sh installs a package's service without starting or enabling it"
exit $fail
