#!/usr/bin/env bash
# Checks installation as users do it: cmake --install into a prefix, the
# manual pages, and the Debian package.
#
#   install.sh SOURCE_DIR BUILD_DIR install|manpages|package
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
check=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Every message the programs can write, as they write it.
messages_colsweep=(
  "No hardware counters here, or PAPI not supported."
  "malloc failed"
  "PAPI failed to start counters:"
  "PAPI failed to read counters:"
  "Could not write the report to standard output."
)
messages_spinprobe=(
  "No hardware counters here, or PAPI not supported."
  "No instruction counter? How lame."
  "PAPI failed to start counters:"
  "PAPI failed to read counters:"
  "Could not write the report to standard output."
)

case "$check" in
  install)
    cmake --install "$build" --prefix "$tmp/p" >/dev/null
    for f in bin/colsweep bin/spinprobe bin/spinprobe-small bin/papiprobes \
             share/man/man1/colsweep.1 share/man/man1/spinprobe.1 share/man/man1/spinprobe-small.1 \
             share/man/man1/papiprobes.1 share/papiprobes/papiprobes.sbatch lib/papiprobes/libpapisim.so; do
      [ -f "$tmp/p/$f" ] || bad "$f not installed"
    done
    for prog in colsweep spinprobe spinprobe-small; do
      [ -x "$tmp/p/bin/$prog" ] || bad "bin/$prog not executable"
      readelf -d "$tmp/p/bin/$prog" | grep -Eq '(RUNPATH|RPATH).*\[/usr/local/lib\]' ||
        bad "installed $prog lost its run-time search path /usr/local/lib"
      needed=$(readelf -d "$tmp/p/bin/$prog" | awk '/NEEDED/ { print $NF }' | tr -d '[]' | tr '\n' ' ')
      awk '{ for (i = 1; i <= NF; i++) { if ($i ~ /^libpapi\.so/ && !c) p = i; if ($i ~ /^libc\.so/) c = i }
             exit !(p && c && p < c) }' <<<"$needed" ||
        bad "$prog does not list libpapi ahead of libc among its needed libraries: $needed"
    done
    # The installed program runs, through the PAPI stand-in.
    out=$(LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_CLOCK=1000000,1500000 \
          PAPISTUB_COUNTS=3,4 "$tmp/p/bin/colsweep")
    expected=$'Total software flops = 41943040.000000\nL3 data cache misses = 4\nMFlop/s = 83.886078\nL1 data cache misses = 3'
    [ "$out" = "$expected" ] || bad "installed colsweep printed: $out"
    # The installed runner finds the installed programs beside it, with
    # nothing on PATH.
    out=$(LD_PRELOAD="$build/tests/libpapistub.so" PAPISTUB_CLOCK=0,500 PAPISTUB_COUNTS=1000000,10 \
          PATH=/nonexistent "$tmp/p/bin/papiprobes" run -n 2 -f csv spinprobe-small) ||
      bad "installed papiprobes run failed: $out"
    grep -qx $'[^,]*,spinprobe-small,2,cycles,1000000\r' <<<"$out" ||
      bad "installed papiprobes did not run the installed spinprobe-small: $out"
    # spinprobe-small's page is spinprobe's, found through man.
    MANWIDTH=200 man -M "$tmp/p/share/man" spinprobe-small 2>&1 | grep -q 'spinprobe, spinprobe-small' ||
      bad "man spinprobe-small does not show the spin probe's page"
    ;;
  manpages)
    for page in colsweep spinprobe; do
      warnings=$(groff -man -ww -z "$src/doc/$page.1" 2>&1)
      [ -z "$warnings" ] || bad "groff warns on $page.1: $warnings"
      warnings=$(man --warnings -l "$src/doc/$page.1" 2>&1 >/dev/null)
      [ -z "$warnings" ] || bad "man warns on $page.1: $warnings"
      text=$(groff -man -Tascii -rLL=200n -P-cbou "$src/doc/$page.1" 2>/dev/null)
      for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS ENVIRONMENT \
                     REQUIREMENTS "SEE ALSO"; do
        grep -q "^$section\$" <<<"$text" || bad "$page.1 has no $section section"
      done
      declare -n messages="messages_${page}"
      for m in "${messages[@]}"; do
        grep -qF -- "$m" <<<"$text" || bad "$page.1 does not give the message: $m"
      done
      for ref in 'papi_avail(1)' 'perf_event_open(2)' perf_event_paranoid; do
        grep -qF "$ref" <<<"$text" || bad "$page.1 does not mention $ref"
      done
    done
    grep -qx '.so man1/spinprobe.1' "$src/doc/spinprobe-small.1" || bad "spinprobe-small.1 is not a link page"
    # The runner's page: every option, figure, range and exit status.
    page=$src/doc/papiprobes.1
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || bad "groff warns on papiprobes.1: $warnings"
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || bad "man warns on papiprobes.1: $warnings"
    text=$(groff -man -Tascii -rLL=200n -P-cbou "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS FIGURES "DERIVED FIGURES" OUTPUT "EXIT STATUS" \
                   DIAGNOSTICS EXAMPLES "SEE ALSO"; do
      grep -q "^$section\$" <<<"$text" || bad "papiprobes.1 has no $section section"
    done
    for word in -n -c -f -o -t --runs --cpu --format --output --timeout \
                flops l3_dcm mflops l1_dcm cycles seconds l3_tcm \
                l1_dcm_per_element l3_dcm_per_element ns_per_element \
                cycles_per_iteration ghz l3_tcm_per_iteration \
                "0.9 to 2.5" "at most 0.05" "0.45 to 3.0" "0.3 to 7.0" "at most 0.001" \
                expected outside unjudged perf_event_paranoid papi_avail \
                --simulate --cache instructions instructions_per_iteration "3 to 3.05" \
                "needs valgrind" "not simulated" libpapisim.so; do
      grep -qF -- "$word" <<<"$text" || bad "papiprobes.1 does not mention $word"
    done
    for status in 0 1 2 4; do
      grep -A1 '^EXIT STATUS$' -A30 <<<"$text" | grep -qE "^ +$status +[A-Z]" ||
        bad "papiprobes.1 does not give exit status $status"
    done
    ;;
  package)
    if ! command -v dpkg-deb >/dev/null; then
      echo "SKIP: dpkg-deb is not installed; the Debian package cannot be built or inspected here."
      exit 0
    fi
    (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
      { cat "$tmp/cpack.log"; exit 1; }
    deb=$(ls "$tmp"/out/*.deb)
    files=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    for f in ./usr/bin/colsweep ./usr/bin/spinprobe ./usr/bin/spinprobe-small \
             ./usr/share/man/man1/colsweep.1 ./usr/share/man/man1/spinprobe.1 \
             ./usr/share/man/man1/spinprobe-small.1 ./usr/bin/papiprobes ./usr/share/man/man1/papiprobes.1; do
      grep -qx -- "$f" <<<"$files" || bad "package lacks $f"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    grep -Eq '(^|, )libpapi[^,]*' <<<"$depends" || bad "package does not depend on the PAPI runtime"
    grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || bad "package does not depend on libc6"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || bad "package has no maintainer"
    [ "$(dpkg-deb -f "$deb" Package)" = papiprobes ] || bad "package is not named papiprobes"
    dpkg-deb -f "$deb" Description | sed -n 2p | grep -q . || bad "package has no long description"
    ;;
  *) echo "install.sh: unknown check $check" >&2; exit 2 ;;
esac
[ $fail -eq 0 ] && echo "ok: $check"
exit $fail
