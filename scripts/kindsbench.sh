#!/usr/bin/env bash
# The cost of reading CPU kinds and thermal throttle counts on a node of
# 128 hardware threads, faked: an hwloc topology of 2 packages of 32 cores
# of 2 threads (96 threads of performance cores, 32 of efficiency cores,
# as <cpukind> elements), and a /sys/devices/system/cpu of 128 CPUs whose
# thermal_throttle counts are files, laid in a mount namespace of the
# bench's own (root and unshare; without them the real /sys, which on a
# machine without the counts gives none to read).
#
#   ./scripts/kindsbench.sh [ROUNDS]    each figure the mean of ROUNDS reads (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}

[ -f build/CMakeCache.txt ] || cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target runner >/dev/null
tmp=$(mktemp -d /tmp/kindsbench.XXXXXX)
trap 'rm -rf -- "$tmp"' EXIT
g++ -O2 -std=c++17 -Irunner -o "$tmp/kindsbench" scripts/kindsbench.cpp build/runner/librunner.a \
  $(pkg-config --cflags --libs hwloc) -ldl

lstopo-no-graphics --input 'pack:2 l3:1 core:32 pu:2' -f --of xml "$tmp/plain.xml" 2>/dev/null
# Cores 0-47 are performance cores, 48-63 efficiency cores: their threads
# are CPUs 0-95 and 96-127 as hwloc's synthetic topologies number them.
kinds='  <cpukind cpuset="0xffffffff,0x00000000,0x00000000,0x00000000" forced_efficiency="0">
    <info name="CoreType" value="IntelAtom"/>
    <info name="FrequencyMaxMHz" value="3800"/>
  </cpukind>
  <cpukind cpuset="0x00000000,0xffffffff,0xffffffff,0xffffffff" forced_efficiency="1">
    <info name="CoreType" value="IntelCore"/>
    <info name="FrequencyMaxMHz" value="5000"/>
  </cpukind>'
awk -v k="$kinds" '/<\/topology>/ { print k } { print }' "$tmp/plain.xml" >"$tmp/kinds.xml"

mkdir -p "$tmp/cpu"
for i in $(seq 0 127); do
  mkdir -p "$tmp/cpu/cpu$i/thermal_throttle"
  echo 3 >"$tmp/cpu/cpu$i/thermal_throttle/core_throttle_count"
  echo 5 >"$tmp/cpu/cpu$i/thermal_throttle/package_throttle_count"
done

echo "papiprobes: CPU kinds and throttle counts on 128 fake CPUs, mean of $rounds reads ($(nproc) CPUs here)"
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private sh -c \
    'mount --bind "$1/cpu" /sys/devices/system/cpu && exec "$1/kindsbench" "$1/kinds.xml" "$1/plain.xml" 128 "$2"' \
    sh "$tmp" "$rounds"
else
  echo "(no mount namespace here: the throttle counts are read from the real /sys)"
  "$tmp/kindsbench" "$tmp/kinds.xml" "$tmp/plain.xml" 128 "$rounds"
fi
echo "without the counts (this machine's /sys):"
"$tmp/kindsbench" "$tmp/kinds.xml" "$tmp/plain.xml" 128 "$rounds" | tail -n 1
