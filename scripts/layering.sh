#!/usr/bin/env bash
# Holds runner/ to the layers of doc/layout.md (its "Layers" table, the
# bottom layer first): a file includes only its own layer or one below it;
# every file lies in a layer's folder; no folders include each other, in a
# circle of any length (subfolders of one layer included); and a layer's
# CMake library builds only its folder's sources and links only the
# libraries of the layers below it. Each fault is named (file, line,
# include) on standard output; exit 1 if there is any.
#
#   scripts/layering.sh [TREE]            check TREE (this source tree by default)
#   scripts/layering.sh --picture [TREE]  the includes between runner/'s folders,
#                                         counted, and the folders in circles
#
# An include is resolved as the compiler does: "x" beside the including
# file first, then from runner/ (every library's include folder); <x> from
# runner/ only. What names no file of runner/ (the system's, a library's)
# is not runner's and is left alone.
set -euo pipefail

mode=check
if [ "${1:-}" = --picture ]; then mode=picture; shift; fi
[ $# -le 1 ] || { echo "usage: $0 [--picture] [TREE]" >&2; exit 2; }
tree=${1:-$(dirname "$0")/..}
cd "$tree"
[ -d runner ] || { echo "$0: no runner/ in $tree" >&2; exit 2; }
[ "$mode" = picture ] || [ -f doc/layout.md ] || { echo "$0: no doc/layout.md in $tree" >&2; exit 2; }

export LC_ALL=C
tab=$'\t'
{
  # L, the layers: folder and library, bottom first.
  if [ "$mode" = check ]; then
    awk -F'|' '
      /^#+[ \t]+Layers[ \t]*$/ { intable = 1; next }
      intable && /^\|/ { if (++row > 2) { gsub(/[` \t]/, "", $2); gsub(/[` \t]/, "", $3); sub(/\/$/, "", $2); print "L\t" $2 "\t" $3 }; next }
      intable && row { exit }' doc/layout.md
  fi
  # D, the folders, and F, the files.
  find runner -type d | sort | sed "s/^/D$tab/"
  find runner ! -type d | sort | sed "s/^/F$tab/"
  # I, the includes: file, line, < or ", what it names.
  { grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' runner || [ $? -eq 1 ]; } | sort -t: -k1,1 -k2,2n |
    sed -E "s/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*([<\"])([^\">]+).*/I$tab\1$tab\2$tab\3$tab\4/"
  # C, the libraries' links, and A, their sources: each target_link_libraries
  # and add_library call of runner/'s CMake files on one line, comments dropped.
  if [ "$mode" = check ]; then
    find runner -name CMakeLists.txt | sort | while read -r f; do
      sed 's/#.*//' "$f" | tr '\n' ' ' | { grep -oE '(target_link_libraries|add_library)[[:space:]]*\([^)]*\)' || [ $? -eq 1 ]; } |
        sed -E "s|^target_link_libraries[[:space:]]*\(|C$tab$f$tab|; s|^add_library[[:space:]]*\(|A$tab$f$tab|; s|\)$||"
    done
  fi
} | awk -F'\t' -v mode="$mode" '
  function norm(p,   n, a, i, k, s, out) {
    n = split(p, a, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (a[i] == "" || a[i] == ".") continue
      if (a[i] == "..") { if (k == 0) return ""; k--; continue }
      s[++k] = a[i]
    }
    out = s[1]
    for (i = 2; i <= k; i++) out = out "/" s[i]
    return out
  }
  function folder(f) { sub(/\/[^\/]*$/, "", f); sub(/^runner\/?/, "", f); return f }
  function top(d) { sub(/\/.*/, "", d); return d }
  function shown(d) { return d == "" ? "runner/ (its own files)" : d "/" }
  function fault(s) { print s; faults++ }
  function node(d) { if (!(d in index_)) { index_[d] = ++nodes; name[nodes] = d }; return index_[d] }

  $1 == "L" && $2 != "" { layer[$2] = ++layers; lib[$3] = layers; libfolder[$3] = $2; next }
  $1 == "D" { node(folder($2 "/")); next }
  $1 == "F" {
    have[$2] = 1
    if (mode == "check" && $2 != "runner/CMakeLists.txt" && !(top(folder($2)) in layer))
      fault($2 ": in no layer of doc/layout.md")
    next
  }
  $1 == "I" {
    src = $2; to = ""
    if ($4 == "\"") { c = norm(src); sub(/[^\/]*$/, "", c); c = norm(c "/" $5); if (c in have) to = c }
    if (to == "") { c = norm("runner/" $5); if (c ~ /^runner\// && c in have) to = c }
    if (to == "") next
    from = folder(src); dest = folder(to)
    if (mode == "check" && top(from) in layer && top(dest) in layer && layer[top(dest)] > layer[top(from)])
      fault(src ":" $3 ": includes " $4 $5 ($4 == "<" ? ">" : "\"") ", of " top(dest) "/, a layer above " top(from) "/")
    if (from == dest) next
    a = node(from); b = node(dest)
    if (!((a, b) in count)) first[a, b] = src ":" $3 ": #include " $4 $5 ($4 == "<" ? ">" : "\"")
    count[a, b]++; reach[a, b] = 1
    next
  }
  $1 == "C" || $1 == "A" {
    n = split($3, t, /[ \t]+/); k = 0
    for (i = 1; i <= n; i++) if (t[i] != "") w[++k] = t[i]
    if (k == 0 || !(w[1] in lib)) next
    for (i = 2; i <= k; i++) {
      if ($1 == "C" && w[i] in lib && lib[w[i]] >= lib[w[1]])
        fault($2 ": " w[1] " links " w[i] ", a layer " (w[i] == w[1] ? "of its own" : "above it"))
      if ($1 == "A" && w[i] ~ /\.(c|cc|cpp|cxx|h|hpp)$/) {
        c = w[i]; sub(/^\$\{CMAKE_CURRENT_SOURCE_DIR\}\//, "", c)
        d = $2; sub(/[^\/]*$/, "", d); c = norm(d c)
        if (top(folder(c)) != libfolder[w[1]])
          fault($2 ": " w[1] " builds " w[i] ", outside " libfolder[w[1]] "/")
      }
    }
    next
  }
  END {
    if (mode == "check" && layers == 0) { print "doc/layout.md has no Layers table" > "/dev/stderr"; exit 2 }
    if (mode == "picture") {
      print "Includes between runner/'"'"'s folders (from, to: include lines):"
      for (i = 1; i <= nodes; i++) for (j = 1; j <= nodes; j++) if ((i, j) in count) print "  " shown(name[i]) " -> " shown(name[j]) ": " count[i, j]
    }
    # Which folders reach which; a circle is a set that all reach each other.
    for (m = 1; m <= nodes; m++) for (i = 1; i <= nodes; i++) if ((i, m) in reach) for (j = 1; j <= nodes; j++) if ((m, j) in reach) reach[i, j] = 1
    circles = 0
    for (i = 1; i <= nodes; i++) {
      if (i in placed || !((i, i) in reach)) continue
      members = ""; circles++
      for (j = i; j <= nodes; j++) if ((i, j) in reach && (j, i) in reach) { placed[j] = 1; inside[j] = circles; members = members " " shown(name[j]) }
      if (mode == "picture") { if (circles == 1) print "Folders that include each other (each line one circle):"; print " " members }
      else {
        fault("folders that include each other:" members)
        for (a = 1; a <= nodes; a++) for (b = 1; b <= nodes; b++) if ((a, b) in count && inside[a] == circles && inside[b] == circles) print "  " first[a, b]
      }
    }
    if (mode == "picture" && circles == 0) print "No folders include each other."
    exit (faults > 0)
  }'
