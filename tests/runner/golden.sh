#!/usr/bin/env bash
# papiprobes merge and calibrate over the run documents of
# tests/fixtures/merge, each output compared byte for byte with its golden
# file in tests/fixtures/merge/golden: every format of merge, with and
# without the baseline, and calibrate's references and messages.
#
#   golden.sh SOURCE_DIR BUILD_DIR
#
# PROBES_UPDATE_GOLDEN=1 rewrites the golden files from this build instead
# (see doc/testing.md); the exit statuses below are never rewritten.
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fixtures=$src/tests/fixtures/merge
golden=$fixtures/golden
papiprobes=$build/papiprobes
update=${PROBES_UPDATE_GOLDEN:-0}

# name, the exit status, the command. The names are the golden files' (the
# standard output's; NAME.stderr holds standard error where there is any).
# Paths are relative to the fixtures, so the outputs name no folder of
# this machine.
cases=(
  "merge.txt        4 merge today"
  "merge.csv        4 merge -f csv today"
  "merge.json       4 merge -f json today"
  "merge.html       4 merge -f html today"
  "baseline.txt     4 merge --baseline baseline today"
  "baseline.csv     4 merge -f csv --baseline baseline today"
  "baseline.json    4 merge -f json --baseline baseline today"
  "baseline.html    4 merge -f html --baseline baseline today"
  "groupbynone.json 4 merge -f json --group-by none today"
  "calibrate.json   0 calibrate today"
  "calibrate-none.json 0 calibrate --group-by none today"
  "calibrate-fewer.out  1 calibrate today/b01.json today/b02.json today/b05.json"
)

tmp=$(mktemp -d /tmp/probesgolden.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# calibrate writes when it made the references; the one part of any output
# that is not the fixtures'. It must lie between the times around the call,
# and is then written as MADE.
normalisemade() { # FILE BEFORE AFTER
  local made
  made=$(sed -n 's/^  "made": "\(.*\)",$/\1/p' "$1")
  [ -z "$made" ] && return 0
  if [[ ! $made =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ ]] ||
    [[ $made < $2 ]] || [[ $made > $3 ]]; then
    fail "$1: made $made is not the time calibrate ran ($2 to $3)"
    return 0
  fi
  sed -i 's/^  "made": ".*",$/  "made": "MADE",/' "$1"
}

# Compares the output with its golden file, or with PROBES_UPDATE_GOLDEN=1
# writes it there. An empty standard error has no golden file.
check() { # OUTPUT GOLDEN
  if [ "$update" = 1 ]; then
    if [ -s "$1" ] || [[ $2 != *.stderr ]]; then
      cp "$1" "$2"
    else
      rm -f "$2"
    fi
    return 0
  fi
  if [ -e "$2" ]; then
    cmp -s "$1" "$2" || fail "$(basename "$2") differs from the golden file:
$(diff -u --label golden --label now "$2" "$1" | head -40)"
  elif [ -s "$1" ] || [[ $2 != *.stderr ]]; then
    fail "$(basename "$2"): no golden file (PROBES_UPDATE_GOLDEN=1 writes it):
$(head -20 "$1")"
  fi
}

[ "$update" = 1 ] && mkdir -p "$golden"
cd "$fixtures"
for c in "${cases[@]}"; do
  read -r name want args <<<"$c"
  before=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  timeout 60 "$papiprobes" $args >"$tmp/$name" 2>"$tmp/$name.stderr" || status=$?
  after=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  [ "$status" = "$want" ] || fail "$name: papiprobes $args exited $status, not $want: $(head -5 "$tmp/$name.stderr")"
  normalisemade "$tmp/$name" "$before" "$after"
  check "$tmp/$name" "$golden/$name"
  check "$tmp/$name.stderr" "$golden/$name.stderr"
done

if [ "$update" = 1 ]; then
  echo "rewrote the golden files in $golden"
fi
[ "$failed" = 0 ] || exit 1
echo "${#cases[@]} cases as their golden files"
