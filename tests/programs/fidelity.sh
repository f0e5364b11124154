#!/usr/bin/env bash
# Checks what the counting windows hold, on any machine, through callgrind
# and the PAPI stand-in (see scripts/window.sh); checks the windows' machine
# code (the sweep's order of operations, the large spin build's loop bounds,
# branch placement) and the programs' memory use under memcheck.
#
#   fidelity.sh BUILD_DIR spin|spinbounds|sweep|sweepcode|sweepvalues|branches|memcheck PROGRAM
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
check=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
# expect NAME VALUE LOW HIGH MEANING: LOW <= VALUE <= HIGH
expect() {
  if awk -v v="$2" -v lo="$3" -v hi="$4" 'BEGIN { exit !(v >= lo && v <= hi) }'; then
    printf 'ok    %-34s %12s  in [%s, %s]  %s\n' "$1" "$2" "$3" "$4" "$5"
  else
    printf 'FAIL  %-34s %12s  not in [%s, %s]  %s\n' "$1" "$2" "$3" "$4" "$5"
    fail=1
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'; }
figure() { awk -v k="$1" '$1 == k { print $2 }' <<<"$figures"; }
# window PROGRAM: the instructions of PROGRAM's main from the call that
# starts the counters to the call that reads them, as objdump lists them
# (address, bytes, mnemonic, operands; one line each).
# mawk has no strtonum; hex() reads the hexadecimal digits of its argument.
HEX='function hex(s,  i, d, v) { for (i = 1; i <= length(s); i++) { d = index("0123456789abcdef", substr(s, i, 1)); if (d) v = v * 16 + d - 1 } return v }'
window() {
  objdump -d --insn-width=16 "$build/$1" |
    awk '/^[0-9a-f]+ <main>:/ { inmain = 1; next } /^$/ { inmain = 0 } inmain' |
    awk '/call.*<_Z13startcounters/ { w = 1; next } /call.*<_Z12readcounters/ { w = 0 } w'
}

case "$check" in
  spin)
    figures=$("$here/../../scripts/window.sh" "$build" spin)
    expect "instructions per spin iteration" "$(ratio "$(figure spin_instructions)" "$(figure spin_iterations)")" 3 3.05 \
      "add, compare, branch, and 0.04 for the outer loops; fewer iterations fall below 3"
    ;;
  spinbounds)
    # callgrind (check spin) proves the small build runs 100^3 iterations;
    # timing the large one there takes a minute. Instead: its window must be
    # the small build's instruction for instruction, with the loop bounds
    # 100 and 99 (the last index) turned into 1000 and 999. Jump targets
    # become instruction numbers and padding is dropped, so only code shows.
    shape() {
      window "$1" | awk -F'\t' "$HEX"'
        { addr = hex($1); split($3, p, /[ \t]+/); op = p[1]
          if (op ~ /^nop/ || op == "xchg" && $3 ~ /%ax,%ax/) next
          n++; at[n] = addr; text[n] = $3 }
        END {
          for (i = 1; i <= n; i++) {
            t = text[i]
            if (match(t, /^j[a-z]+ +[0-9a-f]+ <[^>]*>/)) {
              split(t, q, / +/); target = hex(q[2]); k = 0
              for (j = 1; j <= n && !k; j++) if (at[j] >= target) k = j
              t = q[1] " insn" k
            }
            gsub(/ +/, " ", t); print t
          }
        }'
    }
    shape spinprobe >"$tmp/large"
    shape spinprobe-small | sed -e 's/\$0x64,/$0x3e8,/g' -e 's/\$0x63,/$0x3e7,/g' >"$tmp/small"
    if ! grep -q '\$0x3e[78],' "$tmp/small"; then
      echo "FAIL  no loop bound 100 or 99 in spinprobe-small's window:"; cat "$tmp/small"; fail=1
    elif ! diff -u "$tmp/small" "$tmp/large"; then
      echo "FAIL  spinprobe's window is not spinprobe-small's with 1000 for 100 (diff above)"; fail=1
    else
      echo "ok    spinprobe's window: spinprobe-small's $(wc -l <"$tmp/large") instructions, bounds 1000 and 999"
    fi
    ;;
  branches)
    # No branch of a window's loops, with the compare or arithmetic it fuses
    # with, may cross or end on a 32-byte boundary (the JCC erratum).
    for prog in colsweep spinprobe spinprobe-small; do
      window "$prog" | awk -F'\t' -v prog="$prog" "$HEX"'
        { addr = hex($1); len = split($2, b, / +/); for (i = 1; i <= len; i++) if (b[i] == "") len--
          split($3, p, /[ \t]+/); op = p[1] }
        op ~ /^j/ {
          first = (op != "jmp" && prevop ~ /^(cmp|test|add|sub|and|inc|dec)$/) ? prevaddr : addr
          end = addr + len
          branches++
          if (int(first / 32) != int((end - 1) / 32) || end % 32 == 0) {
            printf "FAIL  %s: %s at %x..%x crosses or ends on a 32-byte boundary\n", prog, op, first, end
            bad++
          }
        }
        { prevop = op; prevaddr = addr }
        END {
          if (!bad) printf "ok    %s: %d branches in the window, none on a 32-byte boundary\n", prog, branches
          exit !(branches >= 1 && !bad)
        }' || fail=1
    done
    ;;
  sweep)
    figures=$("$here/../../scripts/window.sh" "$build" sweep)
    elements=$(figure sweep_elements)
    expect "instructions per element" "$(ratio "$(figure sweep_instructions)" "$elements")" 6 8 \
      "row pointer, load, copy, multiply, add, store and a share of the loop"
    # Exactly one store per element; the few above are the calls around the window.
    expect "window stores - elements" "$(( $(figure sweep_writes) - elements ))" 0 63 \
      "one store per element; a fill inside the window adds 1048576"
    # Two loads per element: its row pointer from the table, then the element.
    expect "window loads - 2 x elements" "$(( $(figure sweep_reads) - 2 * elements ))" 0 63 \
      "every element found through the row table, loaded once"
    expect "L1 read misses per element" "$(ratio "$(figure sweep_l1_read_misses)" "$elements")" 0.95 2 \
      "column order over separate rows; row order gives about 0.125"
    ;;
  sweepcode)
    # In colsweep's main, every element of the sweep must be loaded,
    # multiplied, added and stored in that order with scalar instructions,
    # and nothing may be called between the start and the read.
    objdump -d --no-show-raw-insn "$build/colsweep" |
      awk '/^[0-9a-f]+ <main>:/ { inmain = 1; next } /^$/ { inmain = 0 } inmain' >"$tmp/main.s"
    awk '
      { op = $2; args = $3 }
      op ~ /^(v|)(mul|add|fmadd|fmsub)[a-z0-9]*pd$/ || op ~ /^vfmadd/ { packed++ }
      op == "call" && /startcounters/ { window = 1; next }
      op == "call" && /readcounters/ { window = 0; next }
      window && op == "call" { calls++ }
      window && op == "movsd" && args ~ /^[^%]*\(.*\),%xmm/ { state = "load"; next }
      window && op == "mulsd" { if (state == "load" || state == "copy") state = "mul"; else bad++; next }
      window && op == "movapd" && state == "load" { state = "copy"; next }
      window && op == "addsd" { if (state == "mul") state = "add"; else bad++; next }
      window && op == "movsd" && args ~ /^%xmm[0-9]+,.*\(/ { if (state == "add") elements++; else bad++; state = ""; next }
      END {
        printf "sweep code: %d element groups, %d out of order, %d packed or fused ops, %d calls in the window\n",
               elements, bad, packed, calls
        exit !(elements >= 1 && bad == 0 && packed == 0 && calls == 0)
      }' "$tmp/main.s" || fail=1
    ;;
  sweepvalues)
    # The matrix as the passes leave it, read with gdb at the read call.
    STUB="$build/tests/libpapistub.so" gdb -q -batch -nx -x "$here/sweepvalues.py" "$build/colsweep" \
      >"$tmp/gdb.out" 2>&1 || fail=1
    grep -E '^(ok|FAIL)' "$tmp/gdb.out" || { cat "$tmp/gdb.out"; fail=1; }
    ;;
  memcheck)
    prog=$3
    log=$tmp/memcheck.log
    # Rows are never freed by design but stay reachable: only definite or
    # possible leaks would be errors.
    if LD_PRELOAD="$build/tests/libpapistub.so" valgrind --error-exitcode=99 --leak-check=full \
         --errors-for-leak-kinds=definite,possible "$build/$prog" >/dev/null 2>"$log"; then
      grep 'ERROR SUMMARY' "$log"
    else
      cat "$log"
      fail=1
    fi
    ;;
  *) echo "fidelity.sh: unknown check $check" >&2; exit 2 ;;
esac
exit $fail
