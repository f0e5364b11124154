#!/usr/bin/env bash
# Runs the whole suite as two other machines would: on 4 CPUs whose
# /proc/cpuinfo names an AMD EPYC and on 3 whose /proc/cpuinfo names an
# Intel Xeon Gold, each under another host name and in a build folder of
# its own, and reports each suite's result and the tests it skipped.
#
#   scripts/othermachines.sh [-d DIR]
#
# Each machine is a private mount and UTS namespace (unshare -m -u
# --propagation private, as root): a copy of /proc/cpuinfo with only its
# CPUs and the other model is bound over the real one there, and the
# host name is set there, so neither the machine's /proc nor its host name
# is touched. Its CPUs are the first of those this script may run on
# (taskset -c), the 3-CPU machine's the next ones where there are 7, so
# that both run side by side. It configures, builds and runs ctest inside
# the machine, in DIR/amd4 and DIR/xeon3 (default build-othermachines in
# the source tree); each folder keeps its ctest.log. Exit status 0 when
# both suites pass, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
dir=$src/build-othermachines
while getopts d: opt; do
  case $opt in
    d) dir=$OPTARG ;;
    *) echo "usage: scripts/othermachines.sh [-d DIR]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "othermachines.sh: needs root, for its mount namespaces" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The CPUs this script may run on, in order.
mapfile -t usable < <(taskset -pc $$ | sed 's/.*: //' | tr , '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
[ ${#usable[@]} -ge 3 ] || { echo "othermachines.sh: needs 3 CPUs, may use ${#usable[@]}" >&2; exit 2; }
amd=("${usable[@]:0:4}")
if [ ${#usable[@]} -ge 7 ]; then xeon=("${usable[@]:4:3}"); else xeon=("${usable[@]:0:3}"); fi

tmp=$(mktemp -d /tmp/othermachines.XXXXXX)
pids=()
# Each machine's processes are a session of their own, led by the PID in
# $tmp/NAME.pid: stopped, this script ends them with it.
cleanup() {
  local f
  for f in "$tmp"/*.pid; do
    [ -e "$f" ] && kill -- "-$(cat "$f")" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# cpuinfo MODEL VENDOR CPU...: /proc/cpuinfo's entries of those CPUs,
# naming MODEL from VENDOR.
cpuinfo() {
  local model=$1 vendor=$2
  shift 2
  awk -v model="$model" -v vendor="$vendor" -v keep=" $* " '
    /^processor/ { split($0, f, ": "); on = index(keep, " " f[2] " ") > 0 }
    on && /^model name/ { print "model name\t: " model; next }
    on && /^vendor_id/ { print "vendor_id\t: " vendor; next }
    on { print }' /proc/cpuinfo
}

# machine NAME HOST CPUINFO CPU...: configure, build and test in DIR/NAME
# inside the namespace, on those CPUs.
machine() {
  local name=$1 host=$2 info=$3
  shift 3
  local cpus n build=$dir/$name
  cpus=$(IFS=,; echo "$*")
  n=$#
  mkdir -p "$build"
  setsid unshare -m -u --propagation private taskset -c "$cpus" bash -c '
    set -e
    mount --bind "$1" /proc/cpuinfo
    hostname "$2"
    cd "$3"
    cmake -S "$4" -B . -DBUILD_TESTING=ON >configure.log 2>&1
    cmake --build . -j "$5" >build.log 2>&1
    ctest --output-on-failure -j "$5" >ctest.log 2>&1' othermachine "$info" "$host" "$build" "$src" "$n" \
    >"$build/machine.log" 2>&1 &
  echo $! >"$tmp/$name.pid"
  local rc=0
  wait $! || rc=$?
  rm -f "$tmp/$name.pid"
  return $rc
}

cpuinfo "AMD EPYC 7763 64-Core Processor" AuthenticAMD "${amd[@]}" >"$tmp/cpuinfo.amd4"
cpuinfo "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz" GenuineIntel "${xeon[@]}" >"$tmp/cpuinfo.xeon3"

started=$SECONDS
status=0
if [ ${#usable[@]} -ge 7 ]; then
  machine amd4 epyc-node-4 "$tmp/cpuinfo.amd4" "${amd[@]}" & pids+=($!)
  machine xeon3 xeon-node-3 "$tmp/cpuinfo.xeon3" "${xeon[@]}" & pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
else
  machine amd4 epyc-node-4 "$tmp/cpuinfo.amd4" "${amd[@]}" || status=1
  machine xeon3 xeon-node-3 "$tmp/cpuinfo.xeon3" "${xeon[@]}" || status=1
fi
pids=()

for name in amd4 xeon3; do
  case $name in
    amd4) cpus=$(IFS=,; echo "${amd[*]}") model="AMD EPYC 7763 64-Core Processor" ;;
    xeon3) cpus=$(IFS=,; echo "${xeon[*]}") model="Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz" ;;
  esac
  log=$dir/$name/ctest.log
  echo "== $name: CPUs $cpus, $model ($dir/$name)"
  if [ ! -s "$log" ]; then
    echo "   no suite ran:"
    tail -5 "$dir/$name/machine.log" "$dir/$name/configure.log" "$dir/$name/build.log" 2>/dev/null | sed 's/^/   /'
    continue
  fi
  grep -E '^[0-9]+% tests passed' "$log" | sed 's/^/   /'
  sed -n '/^The following tests did not run:/,/^$/p; /^The following tests FAILED:/,/^$/p' "$log" |
    sed -E 's/ +\(/ (/; s/^/   /'
done
echo "took $((SECONDS - started)) s"
exit $status
