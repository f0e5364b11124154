#!/usr/bin/env bash
# Checks the run-time library search path the build gives the programs.
#
#   searchpath.sh SOURCE_DIR BUILD_DIR buildtree|papiroot
#
# buildtree: every program in the build tree carries /usr/local/lib and no
#   empty entry (the loader reads one as the current folder, from where a
#   planted libpapi would be loaded).
# papiroot: a build against a PAPI installed by hand elsewhere, found with
#   -DPAPI_ROOT, carries that PAPI's lib folder and loads libpapi from it.
#   The hand-built PAPI is made of Debian's own header and library files.
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
check=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# runpath FILE: the entries of its RUNPATH (or RPATH), one a line.
runpath() {
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}

# checkpath FILE ENTRY...: FILE's search path holds each ENTRY and no empty one.
checkpath() {
  local file=$1 entries
  shift
  entries=$(runpath "$file")
  [ -n "$entries" ] || { bad "$file has no run-time search path"; return; }
  if grep -qx '' <<<"$entries"; then
    bad "$file has an empty search path entry: $(readelf -d "$file" | grep -E 'RUNPATH|RPATH')"
  fi
  for want in "$@"; do
    grep -qxF "$want" <<<"$entries" || bad "$file lacks $want in its search path: $(tr '\n' ':' <<<"$entries")"
  done
}

case "$check" in
  buildtree)
    for prog in colsweep spinprobe spinprobe-small; do
      checkpath "$build/$prog" /usr/local/lib
    done
    ;;
  papiroot)
    papi=$tmp/papi
    mkdir -p "$papi/include" "$papi/lib"
    cp /usr/include/papi.h /usr/include/papiStdEventDefs.h "$papi/include/"
    real=$(readlink -f /usr/lib/x86_64-linux-gnu/libpapi.so)
    soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
    cp "$real" "$papi/lib/"
    ln -s "$(basename "$real")" "$papi/lib/$soname"
    ln -s "$(basename "$real")" "$papi/lib/libpapi.so"
    cmake -S "$src" -B "$tmp/build" -DPAPI_ROOT="$papi" -DBUILD_TESTING=OFF >"$tmp/cmake.log" 2>&1 ||
      { cat "$tmp/cmake.log"; exit 1; }
    cmake --build "$tmp/build" --target colsweep >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
    checkpath "$tmp/build/colsweep" /usr/local/lib "$papi/lib"
    loaded=$(ldd "$tmp/build/colsweep" | awk -v so="$soname" '$1 == so { print $3 }')
    [ "$loaded" = "$papi/lib/$soname" ] || bad "colsweep loads $soname from ${loaded:-nowhere}, not from $papi/lib"
    ;;
  *) echo "searchpath.sh: unknown check $check" >&2; exit 2 ;;
esac
[ $fail -eq 0 ] && echo "ok    $check"
exit $fail
