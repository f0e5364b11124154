#!/usr/bin/env bash
# The HTML pages of papiprobes merge and run, opened in headless Chromium
# from file:// with the network cut off (an unreachable proxy, no host
# resolving): the page must load, fetch nothing, and Chromium's DOM must
# show every host and name the outliers; hostile names stay text; the
# screenshot is not blank; tidy finds no error in the HTML.
#
#   html.sh SOURCE_DIR BUILD_DIR CHECK [SCREENSHOT]
#
# CHECK: six (the README's six-node merge), thousand (1,000 hosts, one
# planted outlier), crowd (10,000 hosts, 20 outliers close together),
# hostile (host names and messages that are markup or reverse the text
# after them, on merge's page and run's), run (papiprobes run -f html),
# units (run -c each on a fake node), selfcheck (the checks can fail). With
# SCREENSHOT, the check's screenshot is kept there: the README's picture
# is made with  tests/runner/html.sh . build six doc/merge-example.png
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
check=$3
keep=${4:+$(cd "$(dirname "$4")" && pwd)/$(basename "$4")}
stub=$build/tests/libpapistub.so
probes=$build/papiprobes
checker=$src/tests/runner/htmlcheck.py

# shellcheck source=SCRIPTDIR/../support/daemons.sh
. "$(dirname "$0")/../support/daemons.sh"
needtools chromium tidy python3 jq setsid timeout lstopo-no-graphics
tmp=$(mktemp -d /tmp/probeshtml.XXXXXX)
chrome=
shot=
# Chromium leads a process group of its own: all of it goes.
beforestop() { [ -z "$chrome" ] || kill -KILL -- "-$chrome" 2>/dev/null; }

# browse NAME URL ARGS...: one headless Chromium on URL, bounded, in its
# own session; stdout, stderr and the network log land in $tmp/NAME.*.
browse() {
  local name=$1 url=$2
  shift 2
  local profile sandbox=()
  profile=$(mktemp -d "$tmp/profile.XXXXXX")
  # Chromium's sandbox cannot start as root; as anyone else it stays on.
  [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
  setsid timeout -k 5 90 chromium --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync "${sandbox[@]}" \
    --user-data-dir="$profile" --proxy-server=127.0.0.1:9 --proxy-bypass-list='<-loopback>' \
    --host-resolver-rules='MAP * ~NOTFOUND' --hide-scrollbars --enable-logging=stderr --v=0 \
    --log-net-log="$tmp/$name.netlog" "$@" "$url" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  chrome=$!
  local rc=0
  wait "$chrome" || rc=$?
  # The browser has ended; whatever of its group is left goes with it.
  kill -KILL -- "-$chrome" 2>/dev/null || true
  local i
  for i in $(seq 50); do kill -0 -- "-$chrome" 2>/dev/null || break; sleep 0.1; done
  kill -0 -- "-$chrome" 2>/dev/null && fail "Chromium's processes outlived it"
  chrome=
  rm -rf "$profile"
  return $rc
}

# page NAME FILE [WIDTH,HEIGHT] ARGS...: tidy, then the DOM Chromium renders
# (checked with ARGS), then a screenshot; every run must have fetched nothing.
page() {
  local name=$1 file=$2 size=$3
  shift 3
  tidy -errors -q "$file" >"$tmp/$name.tidy" 2>&1 || fail "tidy on $name: $(cat "$tmp/$name.tidy")"
  browse "$name.dom" "file://$file" --dump-dom || fail "Chromium could not load $name: $(tail -5 "$tmp/$name.dom.err")"
  grep -q '</html>' "$tmp/$name.dom.out" || fail "Chromium gave no DOM of $name"
  ! grep -E ':CONSOLE|Failed to load|net::ERR' "$tmp/$name.dom.err" || fail "$name: errors while loading"
  python3 "$checker" net "$tmp/$name.dom.netlog" || fail "$name fetched something"
  python3 "$checker" dom "$tmp/$name.dom.out" "$@" || fail "the DOM of $name"
  browse "$name.shot" "file://$file" --window-size="$size" --screenshot="$tmp/$name.png" ||
    fail "Chromium could not take a screenshot of $name: $(tail -5 "$tmp/$name.shot.err")"
  python3 "$checker" net "$tmp/$name.shot.netlog" || fail "$name fetched something"
  python3 "$checker" png "$tmp/$name.png" || fail "the screenshot of $name"
  shot=$tmp/$name.png
}

# The README's example: six nodes through the stand-in, n04 with 30 % more
# level-1 misses, n06 failing at the start.
sixnodes() {
  local dir=$1 n l1 failing
  for n in 1 2 3 4 5 6; do
    l1=$((20971520 + n * 2000)); [ $n = 4 ] && l1=27262976; failing=; [ $n = 6 ] && failing=-7
    LD_PRELOAD=$stub PAPISTUB_COUNTS=$l1,$((1000 + n)) PAPISTUB_CLOCK=0,250000 PAPISTUB_START=$failing \
      "$probes" run -n 3 -f json colsweep | jq --arg h "n0$n" '.host = $h' >"$dir/n0$n.json" ||
      [ $n = 6 ] || fail "run on n0$n"
  done
}

# merged NAME FILE...: merge's page and its JSON, both with status 4.
merged() {
  local name=$1 rc
  shift
  rc=0; "$probes" merge -f html -o "$tmp/$name.html" "$@" || rc=$?
  [ $rc = 4 ] || fail "merge -f html of $name: status $rc, not 4"
  rc=0; "$probes" merge -f json "$@" >"$tmp/$name.json" || rc=$?
  [ $rc = 4 ] || fail "merge -f json of $name: status $rc, not 4"
}

case $check in
six)
  mkdir "$tmp/six"
  sixnodes "$tmp/six"
  merged six "$tmp"/six/n0*.json
  [ "$(jq -c '[.figures[] | .outliers[]] | unique' "$tmp/six.json")" = '["n04"]' ] || fail "n04 is not the outlier"
  # n06's start failure is the machine's where Linux shows no PMU: unmeasured.
  if compgen -G '/sys/bus/event_source/devices/cpu*' >/dev/null; then counted="1 failure"; else counted="0 failures, 1 unmeasured"; fi
  page six "$tmp/six.html" 800,1440 --merge "$tmp/six.json" --text "Exit status 4: 2 outliers, 0 hosts outside the model, $counted" \
    --text "PAPI failed to start counters: Event does not exist"
  ;;
thousand)
  mkdir "$tmp/many"
  python3 "$checker" cluster "$tmp/many" 1000
  merged many "$tmp"/many/*.json
  [ "$(jq -c '[.figures[] | .outliers[]] | unique' "$tmp/many.json")" = '["node0617"]' ] ||
    fail "the planted outlier is not the only one: $(jq -c '[.figures[] | .outliers[]] | unique' "$tmp/many.json")"
  size=$(stat -c %s "$tmp/many.html")
  echo "1000 hosts, $(jq '.figures | length' "$tmp/many.json") figures: $size bytes"
  [ "$size" -lt 2000000 ] || fail "the page of 1000 hosts takes $size bytes, not under 2 MB"
  page many "$tmp/many.html" 800,1200 --merge "$tmp/many.json" --text "1 outlier: node0617"
  ;;
crowd)
  # Past a few thousand hosts a figure is a density strip; the page stays
  # small, and every outlier is still drawn and named.
  mkdir "$tmp/crowd"
  python3 "$checker" cluster "$tmp/crowd" 10000 20
  merged crowd "$tmp"/crowd/*.json
  [ "$(jq '[.figures[] | .outliers[]] | unique | length' "$tmp/crowd.json")" = 20 ] ||
    fail "outliers of the crowd: $(jq -c '[.figures[] | .outliers[]] | unique' "$tmp/crowd.json")"
  size=$(stat -c %s "$tmp/crowd.html")
  echo "10000 hosts: $size bytes"
  [ "$size" -lt 1000000 ] || fail "the page of 10000 hosts takes $size bytes, not under 1 MB"
  page crowd "$tmp/crowd.html" 800,1600 --merge "$tmp/crowd.json" --text "14 more named, no room above: "
  ;;
hostile)
  mkdir "$tmp/six" "$tmp/bad"
  sixnodes "$tmp/six"
  # n02 and n06 as U+202E leaves them, "n01" read backwards and a name
  # that would show as n05 and push what follows it out of place.
  # (U+202E and U+2066 as bytes: $'\u202e' needs a UTF-8 locale.)
  rlo=$'\xe2\x80\xae' lri=$'\xe2\x81\xa6'
  names=('<script>alert(1)</script>' "${rlo}10n" "x'y</title><svg onload=alert(2)>" 'n: 4 <b>bold</b>'
    "n0${rlo}5 $lri" 'n06')
  message="<img src=x onerror=alert(3)> & \"quoted\" 'single' </pre><script>alert(4)</script> $rlo)3 ,2 ,1("
  # Two of them also ran a spinprobe-small, listed first: too few hosts
  # to judge, and drawn after colsweep all the same.
  small='{"program": "spinprobe-small", "runs_requested": 1, "runs_completed": 1, "failure": null,
    "figures": {"cycles": {"values": [1000000], "median": 1000000}}, "derived": {}}'
  for i in 0 1 2 3 4 5; do
    jq --arg h "${names[i]}" --arg m "$message" --argjson small "$small" --argjson extra $((i < 2)) \
      '.host = $h | (.programs[].failure | select(. != null) | .message) |= $m
       | if $extra == 1 then .programs = [$small] + .programs else . end' \
      "$tmp/six/n0$((i + 1)).json" >"$tmp/bad/$i.json"
  done
  merged bad "$tmp"/bad/*.json
  # n04's place: the outlier is the host named as markup.
  [ "$(jq -c '[.figures[] | .outliers[]] | unique' "$tmp/bad.json")" = '["n: 4 <b>bold</b>"]' ] ||
    fail "outliers of the hostile merge: $(jq -c '[.figures[] | .outliers[]] | unique' "$tmp/bad.json")"
  grep -q '<script>\|<b>bold\|<svg onload\|<img' "$tmp/bad.html" && fail "markup from a document reached the page"
  grep -q "$rlo\|$lri" "$tmp/bad.html" && fail "a control that reverses text reached the page"
  [ "$(jq -c '.figures["spinprobe-small.cycles"].judged' "$tmp/bad.json")" = false ] || fail "spinprobe-small judged"
  page bad "$tmp/bad.html" 800,1400 --merge "$tmp/bad.json" --text '\u202e)3 ,2 ,1(' \
    --text "not judged: cluster median 1000000, MAD 0, 2 hosts, 3 needed"
  # run's page of a program whose standard error is markup.
  mkdir "$tmp/bin"
  cp "$probes" "$tmp/bin/papiprobes"
  printf '%s' "$message" >"$tmp/bin/message"
  printf '#!/bin/sh\ncat "${0%%/*}/message" >&2\nexit 1\n' >"$tmp/bin/colsweep"
  chmod +x "$tmp/bin/colsweep"
  for form in json html; do
    rc=0; "$tmp/bin/papiprobes" run -n 1 -f $form -o "$tmp/badrun.$form" colsweep || rc=$?
    [ $rc = 1 ] || fail "run -f $form of the fake colsweep: status $rc, not 1"
  done
  [ "$(jq -r '.programs[0].failure.message' "$tmp/badrun.json")" = "$message" ] || fail "the fake colsweep's message"
  grep -q '<script>\|<img' "$tmp/badrun.html" && fail "markup from a program's message reached run's page"
  page badrun "$tmp/badrun.html" 800,600 --run "$tmp/badrun.json" --text "colsweep: 0 of 1 runs"
  ;;
run)
  # spinprobe-small's five runs differ, with too many L3 misses for an
  # empty loop; colsweep fails on its first run.
  for form in json html; do
    rc=0
    LD_PRELOAD=$stub PAPISTUB_RUNFILE=$tmp/runs.$form PAPISTUB_CLOCK=0,500 \
      PAPISTUB_PERRUN_COUNTS='1000000,4000|1200000,0|900000,3000|1100000,5000|1000000,2000|5,5' \
      PAPISTUB_PERRUN_START='0|0|0|0|0|-7' "$probes" run -f $form -o "$tmp/run.$form" spinprobe-small colsweep || rc=$?
    [ $rc = 1 ] || fail "run -f $form: status $rc, not 1"
  done
  [ "$(jq -r '.programs[1].failure.message' "$tmp/run.json")" = "PAPI failed to start counters: Event does not exist" ] ||
    fail "colsweep did not fail as scripted"
  page run "$tmp/run.html" 800,1000 --run "$tmp/run.json" --text "Exit status 1: a program failed" \
    --text "median 1: expected: within 0.45 to 3" --text "colsweep: 0 of 5 runs" \
    --text "median 0.003: outside 0 to 0.001: the empty loop touches no memory"
  ;;
units)
  # run -c each on a fake node laid on the CPUs this test may use (8
  # cores of 16 threads where it may use 16, 3 cores on 3): one core off
  # its siblings, the sweep's row allocation refused on its second cache
  # domain; every unit on its strip, the two named. The sweep runs first,
  # with counts of its own.
  { read -r -a threads; read -r -a cores; read -r -a caches; read -r -a lone; } < <("$build/tests/fakenode" "$tmp/topology.xml") ||
    fail "no fake node"
  if [ ${#threads[@]} -lt 3 ]; then
    echo "SKIP: units needs 3 CPUs to run on, this test may use ${#threads[@]}"
    exit 0
  fi
  off=${lone[-1]} failing=${caches[1]} units=${#cores[@]}
  sweep=20971520,4 sweepclock=1000000,1500000
  for form in json html; do
    rc=0
    env HWLOC_XMLFILE="$tmp/topology.xml" HWLOC_THISSYSTEM=1 LD_PRELOAD="$stub" PAPISTUB_RUNFILE="$tmp/runs.units.$form" \
      PAPISTUB_PERRUN_COUNTS="$sweep|$sweep|$sweep|1000000,10" PAPISTUB_PERRUN_CLOCK="$sweepclock|$sweepclock|$sweepclock|0,500" \
      "PAPISTUB_ONCPU_${off}_COUNTS=1500000,10" "PAPISTUB_ONCPU_${failing}_FAILMALLOC=5" \
      "$probes" run -n 2 -c each -f $form -o "$tmp/units.$form" colsweep spinprobe-small || rc=$?
    [ $rc = 1 ] || fail "run -c each -f $form: status $rc, not 1"
  done
  page units "$tmp/units.html" 800,1400 --units "$tmp/units.json" --text "at fault: CPU $off" \
    --text "CPU $failing: failed on run 1, exit status 1:" --text "colsweep: 2 of 4 runs on 2 units" \
    --text "spinprobe-small: $((2 * units)) of $((2 * units)) runs on $units units"
  ;;
selfcheck)
  # A blank screenshot, a page that fetches, one with a script and a
  # missing marker: each check must say no.
  printf '<!DOCTYPE html><html lang="en"><head><title>b</title></head><body></body></html>\n' >"$tmp/blank.html"
  browse blank "file://$tmp/blank.html" --window-size=400,300 --screenshot="$tmp/blank.png" || fail "blank page"
  ! python3 "$checker" png "$tmp/blank.png" 2>/dev/null || fail "a blank screenshot passed"
  printf '<!DOCTYPE html><html lang="en"><head><title>f</title></head><body><img src="http://example.com/x.png" alt=""></body></html>\n' >"$tmp/fetch.html"
  browse fetch "file://$tmp/fetch.html" --dump-dom || fail "fetching page"
  ! python3 "$checker" net "$tmp/fetch.netlog" 2>/dev/null || fail "a page that fetches passed"
  ! python3 "$checker" dom "$tmp/fetch.out" 2>/dev/null || fail "a page with an image passed"
  mkdir "$tmp/six"
  sixnodes "$tmp/six"
  merged six "$tmp"/six/n0*.json
  # The merge's own page with one marker gone must fail the DOM check.
  sed $'0,/<circle [^>]*><title>\u2068n02\u2069: [^<]*<\\/title><\\/circle>/s///' "$tmp/six.html" >"$tmp/less.html"
  cmp -s "$tmp/six.html" "$tmp/less.html" && fail "no marker of n02 to take away"
  browse less "file://$tmp/less.html" --dump-dom || fail "page without a marker"
  ! python3 "$checker" dom "$tmp/less.out" --merge "$tmp/six.json" 2>/dev/null || fail "a missing marker passed"
  # One marker past the plot's right edge, and two labels in one place.
  sed '0,/<circle cx="[0-9.]*"\( cy="[0-9.]*" r="3.5"><title>\)/s//<circle cx="1072"\1/' "$tmp/six.html" >"$tmp/out.html"
  sed '0,/<text class="ol" x="[0-9.]*" y="[0-9.]*">/s//<text class="ol" x="0" y="10">n04<\/text><text class="ol" x="3" y="10">/' \
    "$tmp/six.html" >"$tmp/pile.html"
  for bad in out pile; do
    cmp -s "$tmp/six.html" "$tmp/$bad.html" && fail "the page of $bad is unchanged"
    browse "$bad" "file://$tmp/$bad.html" --dump-dom || fail "page $bad"
    ! python3 "$checker" dom "$tmp/$bad.out" 2>/dev/null || fail "the page of $bad passed"
  done
  ;;
*)
  fail "no check $check"
  ;;
esac
[ -z "$keep" ] || [ -z "$shot" ] || cp "$shot" "$keep"
echo "PASS: $check"
