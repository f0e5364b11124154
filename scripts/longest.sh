#!/usr/bin/env bash
# The longest functions of runner/, longest first: lines (from the line
# that names the function to its closing brace), file:line, name. Fails
# (exit 1, naming them) when one is over the limit, 100 lines.
#
#   scripts/longest.sh [--report] [-n COUNT] [TREE]
#
# --report prints and never fails; -n how many to print (15). TREE is this
# source tree by default. The extents come from Universal Ctags
# (universal-ctags; ./scripts/deps.sh test installs it). A lambda counts
# within the function that holds it.
set -euo pipefail

limit=100 count=15 report=
while [ $# -gt 0 ]; do
  case "$1" in
    --report) report=1; shift ;;
    -n) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || { echo "$0: -n needs a count" >&2; exit 2; }; count=$2; shift 2 ;;
    -*) echo "usage: $0 [--report] [-n COUNT] [TREE]" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { echo "usage: $0 [--report] [-n COUNT] [TREE]" >&2; exit 2; }
cd "${1:-$(dirname "$0")/..}"
[ -d runner ] || { echo "$0: no runner/ in $PWD" >&2; exit 2; }
ctags --version 2>/dev/null | grep -q '^Universal Ctags' ||
  { echo "$0: needs Universal Ctags (universal-ctags; ./scripts/deps.sh test installs it)" >&2; exit 2; }

export LC_ALL=C
tab=$'\t'
found=$(ctags -R -x --languages=C++ --kinds-C++=f --fields=+nesZ \
    --_xformat='%{line}	%{end}	%{scopeKind}	%{scope}	%N	%F' runner |
  awk -F'\t' '
    $2 == "" { print $6 ":" $1 ": " $5 ": ctags found no end" > "/dev/stderr"; next }
    # Lambdas are counted in the function around them; one outside any is a function of its own.
    $5 ~ /^__anon/ { if ($3 == "function") next; $5 = "(lambda)" }
    { scope = $4; gsub(/__anon[0-9a-f]*(::)?/, "", scope)
      name = ($3 == "class" || $3 == "struct") && scope != "" ? scope "::" $5 : $5
      print $2 - $1 + 1 "\t" $6 ":" $1 "\t" name }' |
  sort -t"$tab" -k1,1nr -k2,2)
# The first COUNT, and every one over the limit.
printf '%s\n' "$found" | awk -F'\t' -v count="$count" -v limit="$limit" '
  NF && (NR <= count || $1 > limit) { printf "%5d  %s  %s%s\n", $1, $2, $3, ($1 > limit ? "  (over " limit ")" : "") }'
over=$(printf '%s\n' "$found" | awk -F'\t' -v limit="$limit" 'NF && $1 > limit { n++ } END { print n + 0 }')
if [ "$over" -gt 0 ]; then
  echo "$over function(s) over $limit lines"
  [ -n "$report" ] || exit 1
fi
