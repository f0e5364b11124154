#!/usr/bin/env bash
# papiprobes run -f prom as a real node_exporter reads it: Debian's
# prometheus-node-exporter, started here on a free loopback port with only
# its textfile collector, reads the folder papiprobes writes into, and the
# test scrapes /metrics as Prometheus would. The exporter writes every
# sample again in its own form (labels sorted, numbers as Go prints them),
# so samples are compared by labels and numeric value. Every file the
# runner writes is checked by promtool as well, Prometheus' own parser and
# linter of the conventions.
#
#   prometheus.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=SCRIPTDIR/../support/daemons.sh
. "$(dirname "$0")/../support/daemons.sh"
needtools prometheus-node-exporter curl promtool jq
tmp=$(mktemp -d /tmp/probesprom.XXXXXX)
mkdir "$tmp/log" "$tmp/collector"

port=$(freeport) || fail "no free port"
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$tmp/collector" >"$tmp/log/node_exporter.log" 2>&1 &
pids+=($!)
scrape() { curl -sf --max-time 5 "http://127.0.0.1:$port/metrics"; }
await "${pids[-1]}" node_exporter scrape

# sample NAME LABELS VALUE: the scrape holds NAME{LABELS} (as the exporter
# writes them) with a value equal to VALUE.
sample() {
  local got want=$1
  [ -z "$2" ] || want="$1{$2}"
  # Through the environment: awk -v would take the backslashes as escapes.
  got=$(want=$want awk 'BEGIN { want = ENVIRON["want"] }
    substr($0, 1, length(want) + 1) == want " " { print substr($0, length(want) + 2) }' <<<"$metrics")
  [ -n "$got" ] || fail "no $want in the scrape:"$'\n'"$metrics"
  awk -v a="$got" -v b="$3" 'BEGIN { exit !(a + 0 == b + 0) }' || fail "$want is $got, not $3"
}

# The file papiprobes wrote, as promtool reads and lints it.
promcheck() {
  local said
  said=$(promtool check metrics <"$tmp/collector/papiprobes.prom" 2>&1) ||
    fail "promtool check metrics refuses the file: $said"$'\n'"$(cat "$tmp/collector/papiprobes.prom")"
  [ -z "$said" ] || fail "promtool check metrics warns: $said"
}

# A sound run of both programs, two runs each: the figures as written.
status=0
env LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_RUNFILE="$tmp/runs" \
  PAPISTUB_PERRUN_COUNTS='20971520,4|20971520,4|1000000,10' PAPISTUB_PERRUN_CLOCK='1000000,1500000|1000000,1500000|0,500' \
  "$build/papiprobes" run -n 2 -f prom -o "$tmp/collector/papiprobes.prom" colsweep spinprobe-small || status=$?
[ "$status" -eq 0 ] || fail "papiprobes run ended with $status"
before=$(date +%s)
metrics=$(scrape) || fail "no scrape"
promcheck
sample node_textfile_scrape_error "" 0
sample papiprobes_l1_data_cache_misses 'program="colsweep"' 20971520
# From the rate line's six decimals, 83.886078 MFlop/s: not quite 0.5 s.
sample papiprobes_virtual_seconds 'program="colsweep"' 0.5000000119209292
sample papiprobes_virtual_seconds 'program="spinprobe-small"' 0.0005
sample papiprobes_l3_data_cache_misses_per_element 'program="colsweep"' 1.9073486328125e-07
sample papiprobes_cycles_per_iteration 'program="spinprobe-small"' 1
sample papiprobes_clock_hertz 'program="spinprobe-small"' 2e9
sample papiprobes_figure_outside 'figure="l1_dcm_per_element",program="colsweep"' 0
sample papiprobes_figure_outside 'figure="ghz",program="spinprobe-small"' 0
sample papiprobes_l1_data_cache_misses_per_element_range_high 'program="colsweep"' 2.5
sample papiprobes_failed 'program="colsweep"' 0
sample papiprobes_runs_completed 'program="spinprobe-small"' 2
sample papiprobes_simulated "" 0
# The versions the run document gives, the runner's and the PAPI's.
doc=$(env LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_COUNTS=1000000,10 PAPISTUB_CLOCK=0,500 \
  "$build/papiprobes" run -n 1 -f json spinprobe-small) || fail "no run document"
sample papiprobes_build_info "papi_version=\"$(jq -r .papi_version <<<"$doc")\",version=\"$(jq -r .version <<<"$doc")\"" 1
grep -q '^papiprobes_node_info{cpu_model=".*"} 1$' <<<"$metrics" || fail "no papiprobes_node_info"
grep -q '^papiprobes_figure_outside{figure="ns_per_element"' <<<"$metrics" && fail "an unjudged figure has a verdict"
grep -qx '# TYPE papiprobes_clock_hertz gauge' <<<"$metrics" || fail "papiprobes_clock_hertz is not a gauge"
stamp=$(awk '$1 == "papiprobes_last_run_timestamp_seconds" { printf "%d", $2 }' <<<"$metrics")
[ -n "$stamp" ] && [ "$stamp" -le "$before" ] && [ "$stamp" -gt $((before - 60)) ] ||
  fail "the run's timestamp $stamp is not just before $before"

# A failure whose message holds a quote, a backslash, a line break and a
# byte that is no UTF-8: a program of the test's own, beside a copy of the
# runner, where the runner looks first. The file still parses; the run's
# exit status is still 1.
mkdir "$tmp/runner"
cp "$build/papiprobes" "$tmp/runner/"
cat >"$tmp/runner/colsweep" <<'EOF'
#!/bin/sh
printf 'said "no" \\ twice\nand left \377\n' >&2
exit 1
EOF
chmod 755 "$tmp/runner/colsweep"
status=0
"$tmp/runner/papiprobes" run -n 1 -f prom -o "$tmp/collector/papiprobes.prom" colsweep || status=$?
[ "$status" -eq 1 ] || fail "papiprobes run ended with $status, not 1"
promcheck
metrics=$(scrape) || fail "no scrape"
sample node_textfile_scrape_error "" 0
sample papiprobes_failed 'program="colsweep"' 1
sample papiprobes_failure_reason 'program="colsweep",reason="exit_status"' 1
sample papiprobes_runs_completed 'program="colsweep"' 0
grep -q 'twice' "$tmp/collector/papiprobes.prom" && fail "the failure's message is in the metrics"

# The example service's command, with the build's runner and this folder.
cmd=$(sed -n 's/^ExecStart=//p' "$src/cluster/papiprobes-metrics.service")
[[ $cmd == "/usr/bin/papiprobes run "*" -o /var/lib/prometheus/node-exporter/papiprobes.prom "* ]] ||
  fail "the service runs $cmd"
cmd=${cmd//\/usr\/bin\/papiprobes/$build/papiprobes}
cmd=${cmd//\/var\/lib\/prometheus\/node-exporter/$tmp/collector}
rm "$tmp/collector/papiprobes.prom"
status=0
# shellcheck disable=SC2086
env LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_RUNFILE="$tmp/runs.service" \
  PAPISTUB_PERRUN_COUNTS='20971520,4|20971520,4|20971520,4|1000000,10' \
  PAPISTUB_PERRUN_CLOCK='1000000,1500000|1000000,1500000|1000000,1500000|0,500' $cmd || status=$?
[ "$status" -eq 0 ] || fail "the service's command ended with $status"
promcheck
metrics=$(scrape) || fail "no scrape"
sample node_textfile_scrape_error "" 0
sample papiprobes_runs_completed 'program="colsweep"' 3
sample papiprobes_runs_completed 'program="spinprobe-small"' 3

# The check above can fail: a file the collector cannot parse is an error.
printf 'papiprobes_cycles{program="x} 1\n' >"$tmp/collector/broken.prom"
metrics=$(scrape) || fail "no scrape"
sample node_textfile_scrape_error "" 1

echo "ok: node_exporter on port $port read papiprobes' metrics"
