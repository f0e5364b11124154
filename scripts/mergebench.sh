#!/usr/bin/env bash
# merge at the scale of the largest clusters, side by side with what an
# admin would script instead (scripts/peers/: Python's json on every CPU,
# pandas, DuckDB from npm, jq -s). Writes N realistic run documents (one
# real run of the three programs through the PAPI stand-in, varied per
# host by scripts/mergedocs.py; one host in 100 ran -c each on 64 CPUs),
# then runs papiprobes merge in every format and each peer once, one after
# the other in one run: wall time, peak resident memory (/usr/bin/time -v)
# and the load average before each, a shared machine's figures depend on
# it. Each peer must name the same outlier hosts as merge, or the bench
# fails.
#
#   ./scripts/mergebench.sh install           the peers' tools (Debian's pandas, gnuplot, jq; DuckDB from npm)
#   ./scripts/mergebench.sh [N] [DIR]         defaults 100000, build/mergebench; jq only up to JQMAX (100000)
#   ./scripts/mergebench.sh slope N... [DIR]  merge -f json's peak memory at each N (the first N documents
#                                             of the largest), and its log-log plot, DIR.slope.png
# Set EVERY and UNITS for other documents (EVERY=1 UNITS=256: every node's
# -c each on 256 CPUs); KEEP=1 keeps the documents for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=$PWD/scripts/peers
npmdir=$PWD/build/peers

if [ "${1:-}" = install ]; then
  apt-get install -y -q python3-pandas gnuplot-nox jq
  mkdir -p "$npmdir"
  npm install --prefix "$npmdir" --no-audit --no-fund @duckdb/node-api
  exit 0
fi
slope=()
if [ "${1:-}" = slope ]; then
  shift
  while [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; do slope+=("$1"); shift; done
  n=${slope[-1]}
else
  n=${1:-100000}
  shift || true
fi
dir=${1:-build/mergebench}
every=${EVERY:-100}
units=${UNITS:-64}

[ -f build/CMakeCache.txt ] || cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
probes=$PWD/build/papiprobes
stub=$PWD/build/tests/libpapistub.so

if [ ! -f "$dir.list" ] || [ "$(wc -l <"$dir.list")" -lt "$n" ]; then
  # The template: what run -f json writes on a host where all three pass.
  rm -rf "$dir" "$dir.list"
  mkdir -p "$dir.parts"
  LD_PRELOAD=$stub PAPISTUB_COUNTS=20971520,1000 PAPISTUB_CLOCK=0,250000 \
    "$probes" run -n 5 -f json colsweep >"$dir.parts/colsweep.json" || true
  LD_PRELOAD=$stub PAPISTUB_COUNTS=1000000000,40 PAPISTUB_CLOCK=0,500000 \
    "$probes" run -n 5 -f json spinprobe >"$dir.parts/spinprobe.json" || true
  LD_PRELOAD=$stub PAPISTUB_COUNTS=1000000,4 PAPISTUB_CLOCK=0,500 \
    "$probes" run -n 5 -f json spinprobe-small >"$dir.parts/spinprobe-small.json" || true
  jq -s '.[0] + {programs: (map(.programs) | add)}' "$dir.parts"/{colsweep,spinprobe,spinprobe-small}.json \
    >"$dir.parts/template.json"
  /usr/bin/python3 scripts/mergedocs.py "$dir.parts/template.json" "$dir" "$n" "$every" "$units"
fi
list=$dir.run.list
head -n "$n" "$dir.list" >"$list"
echo "$n documents of $(du -sm "$dir" | cut -f1) MB in $dir, one host in $every on $units CPUs"

# measure NAME OUT CMD...: one run of CMD, its output to OUT; prints a row.
measure() {
  local name=$1 out=$2
  shift 2
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$dir.time" "$@" >"$out" 2>"$dir.err" || true
  local wall peak cpu
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$dir.time")
  peak=$(awk -F': ' '/Maximum resident set size/ { printf "%d", $2 / 1024 }' "$dir.time")
  cpu=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.1f", u + s }' "$dir.time")
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$wall" "$cpu" "$peak" "$(stat -c %s "$out")" "$load"
}

# The outlier hosts merge names, one a line, sorted.
outlierhosts() { jq -r '[.figures[].outliers[]] | unique | .[]' "$1"; }

if [ ${#slope[@]} -gt 0 ]; then
  echo "| documents | merge -f json wall s | CPU s | peak MB | load |"
  echo "|---|---|---|---|---|"
  : >"$dir.slope"
  for k in "${slope[@]}"; do
    head -n "$k" "$dir.list" >"$list"
    row=$(measure "$k" "$dir.out.json" "$probes" merge -f json --files-from "$list")
    echo "$row" | awk -F' [|] ' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $6 }' | sed 's/^| | /| /'
    echo "$row" | awk -F' [|] ' '{ print $1, $4 }' | tr -d '| ' >/dev/null
    echo "$k $(awk -F': ' '/Maximum resident set size/ { printf "%d", $2 / 1024 }' "$dir.time")" >>"$dir.slope"
  done
  gnuplot <<GP
set terminal png size 800,500
set output "$dir.slope.png"
set logscale xy
set xlabel "documents"
set ylabel "peak resident memory, MB"
set title "papiprobes merge -f json: peak memory against documents"
set grid
set fit quiet
set fit logfile "/dev/null"
f(x) = a * x**b
a = 1; b = 1
fit log(f(x)) "$dir.slope" using 1:(log(\$2)) via a, b
plot "$dir.slope" using 1:2 with linespoints title "measured", f(x) title sprintf("fit: slope %.2f", b)
GP
  echo "plot: $dir.slope.png"
  [ "${KEEP:-}" = 1 ] || rm -rf "$dir" "$dir.list" "$dir.parts"
  exit 0
fi

echo "| tool | wall s | CPU s | peak MB | output bytes | load before |"
echo "|---|---|---|---|---|---|"
for f in table csv json html; do
  measure "papiprobes merge -f $f" "$dir.out.$f" "$probes" merge -f "$f" --files-from "$list"
done
outlierhosts "$dir.out.json" >"$dir.want"
check() {
  if ! cmp -s "$dir.want" "$2"; then
    echo "$1 names other outlier hosts than merge:" >&2
    diff "$dir.want" "$2" | head >&2
    exit 1
  fi
}
measure "Python json, multiprocessing" "$dir.out.python" /usr/bin/python3 "$peers/python_json.py" "$list"
check python "$dir.out.python"
measure "pandas (pool parsing, groupby)" "$dir.out.pandas" /usr/bin/python3 "$peers/pandas_groupby.py" "$list"
check pandas "$dir.out.pandas"
if [ -d "$npmdir/node_modules/@duckdb/node-api" ]; then
  measure "DuckDB (npm)" "$dir.out.duckdb" env NODE_PATH="$npmdir/node_modules" node "$peers/duckdb_sql.js" "$list"
  check duckdb "$dir.out.duckdb"
else
  echo "| DuckDB (npm) | not installed: ./scripts/mergebench.sh install | | | | |"
fi
if [ "$n" -le "${JQMAX:-100000}" ]; then
  measure "jq -s" "$dir.out.jq" sh -c 'xargs cat <"$1" | jq -s -r -f "$2"' sh "$list" "$peers/jq_slurp.jq"
  check jq "$dir.out.jq"
else
  echo "| jq -s | not run past JQMAX documents | | | | |"
fi
echo "outlier hosts: $(wc -l <"$dir.want"), the same in every peer; $(nproc) CPUs"
[ "${KEEP:-}" = 1 ] || rm -rf "$dir" "$dir.list" "$dir.parts"
