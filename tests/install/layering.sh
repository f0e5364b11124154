#!/usr/bin/env bash
# scripts/layering.sh against small trees of its own: a tree that keeps the
# layers passes and says nothing; each way of breaking them fails with
# status 1 and names the file, line and include (or the folders, or the
# CMake call) at fault.
#
#   layering.sh SOURCE_DIR
set -uo pipefail

check=$(cd "$1" && pwd)/scripts/layering.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# put FILE LINE...: FILE of the tree, one line each.
put() { local f=$1; shift; mkdir -p "$(dirname "$f")"; printf '%s\n' "$@" >"$f"; }

# A tree of three layers that keeps them: includes beside the file, from
# runner/, climbing with .., in <>, of a subfolder of the same layer, and of
# headers that are not the runner's; libraries that build their own folder's
# sources (named from runner/ or from the layer's folder) and link
# downwards only.
good() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree" && cd "$tmp/tree" || exit 1
  put doc/layout.md '# Layout' '' '## Layers' '' \
    '| layer | CMake library | holds | may include |' '|---|---|---|---|' \
    '| `core/` | `probes_core` | values | nothing of the runner |' \
    '| `judge/` | `probes_judge` | verdicts | `core/` |' \
    '| `formats/` | `probes_formats` | outputs | `core/` to `judge/` |' '' '## Packages' '| a | b |'
  put runner/CMakeLists.txt 'add_library(probes_core STATIC core/numbers.cpp)' \
    'target_link_libraries(probes_core PUBLIC Threads::Threads) # never probes_formats' \
    'target_link_libraries(probes_judge' '  PUBLIC probes_core)' \
    'target_link_libraries(probes_formats PUBLIC probes_judge probes_core)'
  put runner/formats/CMakeLists.txt 'add_library(probes_formats STATIC table.cpp' '  ${CMAKE_CURRENT_SOURCE_DIR}/page/strip.cpp)'
  put runner/core/numbers.h '#pragma once' '#include <string>'
  put runner/core/numbers.cpp '#include "numbers.h"' '#include "papi.h"' '// #include "formats/table.h"'
  put runner/judge/verdict.h '#pragma once' '#include "core/numbers.h"'
  put runner/judge/verdict.cpp '#include "verdict.h"' '  #  include "../core/numbers.h"'
  put runner/formats/table.h '#pragma once' '#include <judge/verdict.h>'
  put runner/formats/table.cpp '#include "table.h"' '#include "formats/page/strip.h"'
  put runner/formats/page/strip.h '#pragma once' '#include "core/numbers.h"'
  put runner/formats/page/strip.cpp '#include "strip.h"'
}

# case NAME STATUS SAYS CHANGE: the good tree with CHANGE (shell, run in the
# tree) made; the check must end with STATUS and say SAYS (a line of its
# output, exactly; none at all where SAYS is empty).
case_() {
  local name=$1 want=$2 says=$3 change=$4 out status
  good
  eval "$change"
  out=$("$check" "$tmp/tree" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || bad "$name: status $status, not $want: $out"
  if [ -z "$says" ]; then
    [ -z "$out" ] || bad "$name: said something: $out"
  else
    grep -qxF -- "$says" <<<"$out" || bad "$name: no line \"$says\" in: $out"
  fi
}

case_ 'a tree that keeps the layers' 0 '' :
case_ 'an include upward' 1 \
  'runner/core/numbers.h:3: includes "judge/verdict.h", of judge/, a layer above core/' \
  "echo '#include \"judge/verdict.h\"' >>runner/core/numbers.h"
case_ 'an include upward by ..' 1 \
  'runner/judge/verdict.cpp:3: includes "../formats/page/strip.h", of formats/, a layer above judge/' \
  "echo '#include \"../formats/page/strip.h\"' >>runner/judge/verdict.cpp"
case_ 'an include upward in <>' 1 \
  'runner/core/numbers.cpp:4: includes <formats/table.h>, of formats/, a layer above core/' \
  "echo '#include <formats/table.h>' >>runner/core/numbers.cpp"
case_ 'two folders of a layer that include each other' 1 \
  'folders that include each other: formats/ formats/page/' \
  "echo '#include \"../table.h\"' >>runner/formats/page/strip.cpp"
case_ 'the include that closes the circle is named' 1 \
  '  runner/formats/page/strip.cpp:2: #include "../table.h"' \
  "echo '#include \"../table.h\"' >>runner/formats/page/strip.cpp"
case_ 'three folders in a circle' 1 \
  'folders that include each other: formats/ formats/page/ formats/page/svg/' \
  "put runner/formats/page/svg/axis.h '#include \"formats/table.h\"'; echo '#include \"svg/axis.h\"' >>runner/formats/page/strip.h"
case_ 'a file of runner/ itself' 1 'runner/stray.cpp: in no layer of doc/layout.md' \
  "put runner/stray.cpp '#include \"core/numbers.h\"'"
case_ 'a folder that is no layer' 1 'runner/misc/notes.txt: in no layer of doc/layout.md' \
  "put runner/misc/notes.txt words"
case_ 'a library linking one above' 1 'runner/CMakeLists.txt: probes_core links probes_judge, a layer above it' \
  "echo 'target_link_libraries(probes_core PRIVATE' '  probes_judge)' >>runner/CMakeLists.txt"
case_ 'a layer'"'"'s own CMake file' 1 'runner/judge/CMakeLists.txt: probes_judge links probes_formats, a layer above it' \
  "put runner/judge/CMakeLists.txt 'target_link_libraries(probes_judge PUBLIC probes_core probes_formats)'"
case_ 'a library building another layer'"'"'s source' 1 \
  'runner/CMakeLists.txt: probes_core builds judge/verdict.cpp, outside core/' \
  "echo 'add_library(probes_core STATIC core/numbers.cpp judge/verdict.cpp)' >>runner/CMakeLists.txt"
case_ 'no layers written down' 2 'doc/layout.md has no Layers table' \
  "put doc/layout.md '# Layout' '| a | b |'"

# Every fault is named, not only the first.
good
echo '#include "formats/table.h"' >>runner/core/numbers.h
put runner/stray.h ''
out=$("$check" "$tmp/tree" 2>&1)
grep -q 'numbers.h:3: includes' <<<"$out" && grep -q 'stray.h: in no layer' <<<"$out" ||
  bad "two faults, not both named: $out"

# The picture of the good tree: every include between folders counted.
good
echo '#include "judge/verdict.h"' >>runner/formats/table.cpp
want='Includes between runner/'"'"'s folders (from, to: include lines):
  formats/ -> formats/page/: 1
  formats/ -> judge/: 2
  formats/page/ -> core/: 1
  judge/ -> core/: 2
No folders include each other.'
out=$("$check" --picture "$tmp/tree" 2>&1)
[ "$out" = "$want" ] || bad "picture: $(diff <(echo "$want") <(echo "$out"))"

[ "$fail" -eq 0 ] && echo "all cases pass"
exit "$fail"
