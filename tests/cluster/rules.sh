#!/usr/bin/env bash
# The shipped Prometheus rules as promtool reads them: both files valid, no
# warning, the unit tests of tests/cluster/papiprobes-rules.test.yml
# passing (each alert firing on its series and silent on the others), and
# the staleness threshold three periods of the metrics' timer; every alert
# says what to do and shows values humanized.
#
#   rules.sh SOURCE_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
# shellcheck source=SCRIPTDIR/../support/daemons.sh
. "$(dirname "$0")/../support/daemons.sh"
needtools promtool
rules=$src/cluster/prometheus

said=$(promtool check rules "$rules/papiprobes-rules.yml" "$rules/papiprobes-alerts.yml" 2>&1) ||
  fail "promtool check rules refuses the rules: $said"
grep -qi warn <<<"$said" && fail "promtool check rules warns: $said"
said=$(cd "$src/tests/cluster" && promtool test rules papiprobes-rules.test.yml 2>&1) ||
  fail "promtool test rules: $said"

# The test above can fail: the same series against rules whose outlier
# bound is ten times wider leave n3 in its group, and the test says so.
tmp=$(mktemp -d /tmp/probesrules.XXXXXX)
mkdir -p "$tmp/cluster/prometheus" "$tmp/tests/cluster"
sed 's/0\.05 \* abs/0.5 * abs/g' "$rules/papiprobes-rules.yml" >"$tmp/cluster/prometheus/papiprobes-rules.yml"
cp "$rules/papiprobes-alerts.yml" "$tmp/cluster/prometheus/"
cp "$src/tests/cluster/papiprobes-rules.test.yml" "$tmp/tests/cluster/"
said=$(cd "$tmp/tests/cluster" && promtool test rules papiprobes-rules.test.yml 2>&1) &&
  fail "promtool test rules passes rules with a bound ten times wider"
grep -q PapiprobesNodeOffGroup <<<"$said" || fail "the wider bound fails for another reason: $said"

# Every alert says what to do, and shows a value as a person reads it
# ($value through humanize or humanizeDuration, never a raw float).
undone=$(awk '/^      - alert: / { if (name && !todo) print name; name = $3; todo = 0 }
  /To do:/ { todo = 1 } END { if (name && !todo) print name }' "$rules/papiprobes-alerts.yml")
[ -z "$undone" ] || fail "alerts that do not say what to do: $undone"
raw=$(grep -n '\$value' "$rules/papiprobes-alerts.yml" | grep -v '\$value | humanize' || true)
[ -z "$raw" ] || fail "a value shown raw: $raw"

# Three periods of the timer, in seconds.
period=$(sed -n 's/^OnUnitActiveSec=\([0-9]*\)min$/\1/p' "$src/cluster/papiprobes-metrics.timer")
[ -n "$period" ] || fail "no OnUnitActiveSec in minutes in papiprobes-metrics.timer"
grep -q "papiprobes_last_run_timestamp_seconds\[1d\]) > $((3 * period * 60))\$" "$rules/papiprobes-alerts.yml" ||
  fail "PapiprobesMetricsStale is not three periods of the timer ($((3 * period * 60)) s)"

echo "ok: the rules pass promtool check rules and promtool test rules"
