#!/usr/bin/env bash
# merge at the scale of the largest clusters: writes N realistic run
# documents (one real run of the three programs through the PAPI stand-in,
# varied per host by scripts/mergedocs.py), then times papiprobes merge of
# them through --files-from in every format: wall time, peak memory and
# the size of what it wrote, each the median of RUNS merges. The machine's
# load average is printed with them: a shared machine's figures depend on it.
#
#   ./scripts/mergebench.sh [N] [RUNS] [DIR]   (defaults 100000, 3, build/mergebench)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
runs=${2:-3}
dir=${3:-build/mergebench}

[ -f build/CMakeCache.txt ] || cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
probes=$PWD/build/papiprobes
stub=$PWD/build/tests/libpapistub.so

# The template: what run -f json writes on a host where all three pass.
rm -rf "$dir" "$dir.list"
mkdir -p "$dir.parts"
LD_PRELOAD=$stub PAPISTUB_COUNTS=20971520,1000 PAPISTUB_CLOCK=0,250000 \
  "$probes" run -n 5 -f json colsweep >"$dir.parts/colsweep.json"
LD_PRELOAD=$stub PAPISTUB_COUNTS=1000000000,40 PAPISTUB_CLOCK=0,500000 \
  "$probes" run -n 5 -f json spinprobe >"$dir.parts/spinprobe.json"
LD_PRELOAD=$stub PAPISTUB_COUNTS=1000000,4 PAPISTUB_CLOCK=0,500 \
  "$probes" run -n 5 -f json spinprobe-small >"$dir.parts/spinprobe-small.json"
jq -s '.[0] + {programs: (map(.programs) | add)}' "$dir.parts"/{colsweep,spinprobe,spinprobe-small}.json \
  >"$dir.parts/template.json"
python3 scripts/mergedocs.py "$dir.parts/template.json" "$dir" "$n"
echo "$n documents, $(du -sm "$dir" | cut -f1) MB, in $dir"

# measure OUT CMD...: "SECONDS PEAK_KB" of one run of CMD, its output to OUT.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
out = open(sys.argv[1], "wb")
t = time.monotonic()
rc = subprocess.run(sys.argv[2:], stdout=out).returncode
print("%.2f %d %d" % (time.monotonic() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, rc))
PY
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '| format | wall s (median of %s) | peak MB | output bytes | exit |\n|---|---|---|---|---|\n' "$runs"
for f in table csv json html; do
  secs=() peaks=()
  for _ in $(seq "$runs"); do
    read -r s kb rc < <(measure "$dir.out.$f" "$probes" merge -f "$f" --files-from "$dir.list")
    secs+=("$s") peaks+=("$((kb / 1024))")
  done
  printf '| %s | %s | %s | %s | %s |\n' "$f" "$(printf '%s\n' "${secs[@]}" | median)" \
    "$(printf '%s\n' "${peaks[@]}" | median)" "$(stat -c %s "$dir.out.$f")" "$rc"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
