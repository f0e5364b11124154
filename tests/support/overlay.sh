# shellcheck shell=bash
# Sourced by the tests that let real package tools loose in a mount
# namespace of their own: overlay BASE DIR... puts a private, writable
# layer over each folder, kept under BASE, so that what dpkg, a maintainer
# script or deps.sh changes there never reaches the machine's own files.
# The caller is root in a private mount namespace (unshare --mount
# --propagation private).
overlay() {
  local base=$1 d
  shift
  [ -d "$base" ] || return 1
  for d; do
    mkdir -p "$base/overlay$d/up" "$base/overlay$d/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$base/overlay$d/up,workdir=$base/overlay$d/work" "$d" || return 1
  done
}
