#!/usr/bin/env bash
# scripts/longest.sh against a small tree of its own: functions of 100
# lines pass, one of 101 fails and is named, with its file and line; a
# lambda counts within its function; --report lists and never fails.
#
#   longest.sh SOURCE_DIR
set -uo pipefail

longest=$(cd "$1" && pwd)/scripts/longest.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# body N: the body of a function of N lines, its name's line the first.
body() { echo '{'; for ((i = 0; i < $1 - 3; i++)); do echo "    n += $i;"; done; echo '}'; }
mkdir -p "$tmp/runner/core"
{
  echo 'static int hundred(int n)'; body 100; echo
  echo 'struct reader {'; echo '    int take(int n)'; body 100 | sed 's/^/    /'; echo '};'; echo
  # A lambda within a short function: the function holds its lines.
  echo 'int holder(int n)'; echo '{'; echo '    auto f = [&](int k)'; body 40; echo '    ;'; echo '    return f(n);'; echo '}'
} >"$tmp/runner/core/good.cpp"
# Counted from the line of its name, not of its type.
{ echo 'int'; echo 'toolong(int n)'; body 101; } >"$tmp/runner/core/bad.h"

# The limit itself passes.
mv "$tmp/runner/core/bad.h" "$tmp/bad.h"
out=$("$longest" "$tmp" 2>&1)
status=$?
[ "$status" -eq 0 ] || bad "functions of 100 lines: status $status: $out"
printf '%s\n' "$out" | grep -qxE ' +100  runner/core/good\.cpp:1  hundred' ||
  bad "hundred is not listed as 100 lines at good.cpp:1: $out"
printf '%s\n' "$out" | grep -qxE ' +100  runner/core/good\.cpp:[0-9]+  reader::take' ||
  bad "the member is not listed as reader::take of 100 lines: $out"
printf '%s\n' "$out" | grep -qxE ' +45  runner/core/good\.cpp:[0-9]+  holder' ||
  bad "holder and its lambda are not one function of 45 lines: $out"
! printf '%s\n' "$out" | grep -q 'anon\|lambda' || bad "the lambda is listed apart: $out"

# One line more fails, and says which.
mv "$tmp/bad.h" "$tmp/runner/core/bad.h"
out=$("$longest" -n 1 "$tmp" 2>&1)
status=$?
[ "$status" -eq 1 ] || bad "a function of 101 lines: status $status, not 1: $out"
want='  101  runner/core/bad.h:2  toolong  (over 100)
1 function(s) over 100 lines'
[ "$out" = "$want" ] || bad "a function of 101 lines: $(diff <(echo "$want") <(echo "$out"))"
out=$("$longest" --report -n 1 "$tmp" 2>&1)
status=$?
[ "$status" -eq 0 ] && [ "$out" = "$want" ] || bad "--report: status $status: $out"

[ "$fail" -eq 0 ] && echo "all cases pass"
exit "$fail"
