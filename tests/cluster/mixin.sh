#!/usr/bin/env bash
# The shipped rules and dashboard on real daemons, on loopback: three
# nodes, each a real papiprobes run -f prom (through the PAPI stand-in)
# into the folder of a node_exporter of its own, and a real Prometheus
# server (private data folder, free port, a scrape and an evaluation a
# second) scraping the three with the shipped rules loaded. Every rule must
# evaluate without error, every recording rule and every expression of the
# dashboard must return series, and the planted faults must make their
# alerts pending: n1's colsweep has a figure outside its range and its
# spinprobe cannot start counting, n3's clock is twice its siblings' and,
# run on units, one of its CPUs is off the others (the dashboard's unit
# panels show it); n2 is sound, its metrics written by the health check. Both daemons are stopped by PID on every way out (daemons.sh).
#
#   mixin.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=SCRIPTDIR/../support/daemons.sh
. "$(dirname "$0")/../support/daemons.sh"
needtools prometheus prometheus-node-exporter curl jq
tmp=$(mktemp -d /tmp/probesmixin.XXXXXX)
mkdir "$tmp/log" "$tmp/data"

# probe NODE ENV...: papiprobes run -n 1 for NODE, with the stand-in's
# settings and the options in array opts, into NODE's collector folder.
opts=()
probe() {
  local node=$1 status=0
  shift
  mkdir -p "$tmp/$node"
  env LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_RUNFILE="$tmp/$node.runs" "$@" \
    "$build/papiprobes" run -n 1 ${opts[@]+"${opts[@]}"} -f prom -o "$tmp/$node/papiprobes.prom" "${programs[@]}" \
    2>"$tmp/log/$node.err" || status=$?
  echo "$status"
}
programs=(colsweep spinprobe-small spinprobe)
# colsweep 3 level-1 misses an element; spinprobe's start fails (its loop
# never runs).
[ "$(probe n1 PAPISTUB_PERRUN_COUNTS='62914560,4|1000000,10|0,0' \
  PAPISTUB_PERRUN_CLOCK='1000000,1500000|0,500|0' PAPISTUB_PERRUN_START='0|0|-7')" = 1 ] ||
  fail "n1's run did not fail"
programs=(colsweep spinprobe-small)
# n2's metrics are the Slurm health check's (PROBES_PROM), on an idle node
# an scontrol of the test's own shows: papiprobes' and the check's own.
mkdir -p "$tmp/n2" "$tmp/n2check/bin"
printf '#!/bin/sh\necho "NodeName=n2"\necho "   State=IDLE ThreadsPerCore=1"\n' >"$tmp/n2check/bin/scontrol"
chmod 755 "$tmp/n2check/bin/scontrol"
printf 'PROBES_PAPIPROBES=%s\nPROBES_RUNS=1\nPROBES_CPUS=none\nPROBES_PROGRAMS="%s"\nPROBES_PROM=%s\n' \
  "$build/papiprobes" "${programs[*]}" "$tmp/n2/papiprobes.prom" >"$tmp/n2check/conf"
timeout 70 env -i PATH="$tmp/n2check/bin:/usr/bin:/bin" SLURMD_NODENAME=n2 PROBES_HEALTHCHECK_CONF="$tmp/n2check/conf" \
  PROBES_HEALTHCHECK_LOCK="$tmp/n2check/lock" LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_RUNFILE="$tmp/n2.runs" \
  PAPISTUB_PERRUN_COUNTS='20971520,4|1000000,10' PAPISTUB_PERRUN_CLOCK='1000000,1500000|0,500' \
  "$src/cluster/papiprobes-healthcheck" >"$tmp/log/n2.err" 2>&1 || fail "n2's health check failed: $(cat "$tmp/log/n2.err")"
grep -qx 'papiprobes_verdict{verdict="pass"} 1' "$tmp/n2/papiprobes.prom" &&
  grep -qx 'papiprobes_healthcheck_unmeasured 0' "$tmp/n2/papiprobes.prom" ||
  fail "n2's run is not sound, or its metrics are not the health check's: $(cat "$tmp/n2/papiprobes.prom")"
# Twice the cycles in the same seconds: 4 GHz and 2 cycles an iteration,
# in range, but off n1 and n2. n3 runs on units, -c each, as the health
# check does: a node of up to 8 cores and one cache domain, laid on the
# CPUs this test may use (tests/support/fakenode.h); its seventh CPU (or
# its last, on fewer) is off its siblings with 3 cycles an iteration
# where at least 3 units judge it, else it fails. colsweep's one unit
# runs first, then spinprobe-small's.
read -r -a n3cpus < <("$build/tests/fakenode" "$tmp/n3.xml" "pack:1 l3:1 core:8 pu:1") ||
  fail "no fake node for n3"
ncpus=${#n3cpus[@]}
[ "$ncpus" -ge 2 ] || fail "this test needs 2 CPUs; it may use $ncpus"
odd=${n3cpus[$((ncpus > 6 ? 6 : ncpus - 1))]}
oddone=(PAPISTUB_ONCPU_${odd}_COUNTS=3000000,10)
unitlabels=(figure=cycles_per_iteration)
[ "$ncpus" -ge 3 ] || oddone=(PAPISTUB_ONCPU_${odd}_SIGNAL=11) unitlabels=(reason=crashed)
opts=(-c each)
status=$(probe n3 HWLOC_XMLFILE="$tmp/n3.xml" HWLOC_THISSYSTEM=1 PAPISTUB_PERRUN_COUNTS='20971520,4|2000000,10' \
  PAPISTUB_PERRUN_CLOCK='1000000,1500000|0,500' "${oddone[@]}")
opts=()
case $status in 0 | 1 | 4) ;; *) fail "n3's run ended with $status: $(cat "$tmp/log/n3.err")" ;; esac
[ "$(grep -c '^papiprobes_unit_failed{program="spinprobe-small",' "$tmp/n3/papiprobes.prom")" = "$ncpus" ] ||
  fail "n3 did not run spinprobe-small on $ncpus units: $(cat "$tmp/n3/papiprobes.prom")"

ports=()
for node in n1 n2 n3; do
  port=$(freeport "${ports[@]}") || fail "no free port"
  ports+=("$port")
  prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$tmp/$node" >"$tmp/log/node_exporter.$node.log" 2>&1 &
  pids+=($!)
  await "${pids[-1]}" "node_exporter of $node" curl -sf --max-time 5 "http://127.0.0.1:$port/metrics"
done
declare -A instance=([n1]="127.0.0.1:${ports[0]}" [n2]="127.0.0.1:${ports[1]}" [n3]="127.0.0.1:${ports[2]}")

port=$(freeport "${ports[@]}") || fail "no free port"
cat >"$tmp/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $src/cluster/prometheus/papiprobes-rules.yml
  - $src/cluster/prometheus/papiprobes-alerts.yml
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['${instance[n1]}', '${instance[n2]}', '${instance[n3]}']
CONF
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$port" >"$tmp/log/prometheus.log" 2>&1 &
pids+=($!)
prom=${pids[-1]}
api() { curl -sf --max-time 10 "http://127.0.0.1:$port/api/v1/$1" "${@:2}"; }
# query EXPR: the series of an instant query, as JSON.
query() { api query --data-urlencode "query=$1" | jq -c '.data.result'; }
await "$prom" Prometheus curl -sf --max-time 5 "http://127.0.0.1:$port/-/ready"

# within SECONDS WHAT COMMAND...: bounded wait for a condition; generous,
# for a busy machine.
within() {
  local end=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    running "$prom" || fail "Prometheus exited"
    [ "$SECONDS" -lt "$end" ] || fail "$what"
    sleep 1
  done
}
scraped() { [ "$(query 'count(papiprobes_node_info)' | jq -r '.[0].value[1] // 0')" = 3 ]; }
within 120 "Prometheus has not scraped the three nodes" scraped
# The rules have run on what was scraped: every rule evaluated, and ok.
evaluated() {
  api rules | jq -e '[.data.groups[].rules[] | select(.lastEvaluation | startswith("0001"))] | length == 0' >/dev/null &&
    [ "$(query 'cpu_model_program:papiprobes_clock_hertz:hosts' | jq -r '.[0].value[1] // 0')" = 3 ]
}
within 120 "the rules have not evaluated the three nodes" evaluated
bad=$(api rules | jq -r '.data.groups[].rules[] | select(.health != "ok") | "\(.name): \(.health) \(.lastError)"')
[ -z "$bad" ] || fail "rules in error: $bad"

# Every recording rule returns series.
records=$(api rules | jq -r '.data.groups[].rules[] | select(.type == "recording") | .name')
[ "$(wc -l <<<"$records")" -ge 24 ] || fail "Prometheus loaded only these recording rules: $records"
while read -r rule; do
  [ "$(query "$rule" | jq length)" -gt 0 ] || fail "the recording rule $rule returns no series"
done <<<"$records"

# Every expression of the dashboard, with all nodes chosen, returns series;
# and between them they show every metric the nodes wrote.
dashboard=$src/cluster/grafana/papiprobes.json
jq -e '.__inputs[0].name == "DS_PROMETHEUS" and (.templating.list | map(.name) | index("instance") != null)' \
  "$dashboard" >/dev/null || fail "the dashboard has no DS_PROMETHEUS input or no instance variable"
variable=$(jq -r '.templating.list[] | select(.name == "instance") | .query.query' "$dashboard")
[[ $variable =~ ^label_values\((.*),\ instance\)$ ]] || fail "the instance variable is $variable"
api series --data-urlencode "match[]=${BASH_REMATCH[1]}" | jq -e '.data | length == 3' >/dev/null ||
  fail "the instance variable's query gives not the three nodes"
shown=""
n=0
while read -r expr; do
  expr=${expr//\$instance/.+}
  result=$(query "$expr")
  [ "$(jq length <<<"$result")" -gt 0 ] || fail "the dashboard's $expr returns no series"
  shown+=" $expr $(jq -r '.[].metric.__name__ // empty' <<<"$result" | tr '\n' ' ')"
  n=$((n + 1))
done < <(jq -r '.panels[] | .targets[]? | .expr' "$dashboard")
[ "$n" -ge 10 ] || fail "the dashboard has $n expressions"
# (papiprobes_count_divisor is a constant of each program, for the rules'
# counting noise, no figure to draw.)
while read -r name; do
  grep -q "[^a-z0-9_]${name}[^a-z0-9_]" <<<"$shown " || fail "the dashboard shows no $name"
done < <(sed -n 's/^\(papiprobes_[a-z0-9_]*\).*/\1/p' "$tmp"/n?/papiprobes.prom | grep -vx papiprobes_count_divisor | sort -u)

# The units: n3's odd CPU in the table of CPUs at fault, alone, the count
# of CPUs at fault 1, and its figure against the median of its siblings.
panel() { jq -r --arg t "$1" --argjson i "$2" '.panels[] | select(.title == $t) | .targets[$i].expr' "$dashboard"; }
fault="off its siblings"
[ "$ncpus" -ge 3 ] || fault=failed
atfault=$(query "$(panel "CPUs at fault per node" 0 | sed 's/\$instance/.+/g')")
jq -e --arg n3 "${instance[n3]}" --arg cpu "$odd" --arg fault "$fault" \
  '[.[] | .metric | select(.instance == $n3 and .cpu == $cpu and .fault == $fault and .program == "spinprobe-small")] | length >= 1' \
  <<<"$atfault" >/dev/null || fail "the CPUs at fault do not show n3's CPU $odd $fault: $atfault"
[ "$(jq -r '[.[].metric | "\(.instance) \(.cpu)"] | unique | length' <<<"$atfault")" = 1 ] ||
  fail "CPUs at fault besides n3's CPU $odd: $atfault"
[ "$(query "$(panel "CPUs at fault" 0 | sed 's/\$instance/.+/g')" | jq -r '.[0].value[1]')" = 1 ] ||
  fail "the count of CPUs at fault is not 1"
if [ "$ncpus" -ge 3 ]; then
  cycles=$(query "$(panel "Cycles per loop iteration by CPU" 0 | sed 's/\$instance/.+/g')")
  siblings=$(query "$(panel "Cycles per loop iteration by CPU" 1 | sed 's/\$instance/.+/g')")
  [ "$(jq -r --arg n3 "${instance[n3]}" --arg cpu "$odd" '.[] | select(.metric.instance == $n3 and .metric.cpu == $cpu) | .value[1]' <<<"$cycles")" = 3 ] &&
    [ "$(jq -r --arg n3 "${instance[n3]}" '.[] | select(.metric.instance == $n3) | .value[1]' <<<"$siblings")" = 2 ] ||
    fail "n3's CPU $odd is not at 3 cycles an iteration against its siblings' 2: $cycles $siblings"
fi

# n2's health check: when it last ran, and that it probed.
check=$(query "$(panel "Health check" 0 | sed 's/\$instance/.+/g')")
jq -e --arg n2 "${instance[n2]}" '[.[] | select(.metric.instance == $n2)] | length == 3 and all(.value[1] == "0")' \
  <<<"$check" >/dev/null || fail "the health check's panel does not show n2 probed and measured: $check"

# The planted faults, each its alert's: pending, as their "for" has not
# passed; n2 has none.
# pending ALERT NODE LABEL=VALUE...: ALERT is pending on NODE with those labels.
pending() {
  local alert=$1 node=$2 filter
  filter=".labels.alertname == \"$alert\" and .labels.instance == \"${instance[$node]}\" and .state == \"pending\""
  shift 2
  for kv; do filter+=" and .labels.${kv%%=*} == \"${kv#*=}\""; done
  api alerts | jq -e "[.data.alerts[] | select($filter)] | length == 1" >/dev/null
}
within 60 "no PapiprobesFigureOutside pending on n1: $(api alerts)" \
  pending PapiprobesFigureOutside n1 program=colsweep figure=l1_dcm_per_element
within 60 "no PapiprobesProbeFailed pending on n1: $(api alerts)" \
  pending PapiprobesProbeFailed n1 program=spinprobe reason="$(sed -n 's/^papiprobes_failure_reason{program="spinprobe",reason="\([a-z_]*\)"} 1$/\1/p' "$tmp/n1/papiprobes.prom")"
within 60 "no PapiprobesNodeOffGroup pending on n3: $(api alerts)" \
  pending PapiprobesNodeOffGroup n3 program=spinprobe-small figure=ghz
pending PapiprobesNodeOffGroup n3 program=spinprobe-small figure=cycles_per_iteration ||
  fail "n3's cycles per iteration are not off its group: $(api alerts)"
within 60 "no PapiprobesUnitAtFault pending on n3's CPU $odd: $(api alerts)" \
  pending PapiprobesUnitAtFault n3 program=spinprobe-small cpu="$odd" "${unitlabels[@]}"
others=$(api alerts | jq -r --arg n2 "${instance[n2]}" '.data.alerts[] | select(.labels.instance == $n2) | .labels.alertname')
[ -z "$others" ] || fail "the sound node n2 has alerts: $others"
stale=$(api alerts | jq -r '.data.alerts[] | select(.labels.alertname == "PapiprobesMetricsStale") | .labels.instance')
[ -z "$stale" ] || fail "fresh metrics are stale: $stale"

echo "ok: Prometheus on port $port ran the rules and the dashboard's queries on three node_exporters"
