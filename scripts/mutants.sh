#!/usr/bin/env bash
# Mutation test of the suite: applies one realistic mistake at a time to a
# scratch copy of the tree, rebuilds, runs the whole suite and reports
# whether the suite caught it (some test failed) or the mistake survived.
# Not part of the default suite; it needs what ./scripts/deps.sh test
# installs, and takes about ten minutes with the defaults.
#
#   scripts/mutants.sh [-n] [-j WORKERS] [-d SCRATCH] [NAME...]
#
#   -n          only check that each mutant applies to the tree as it is
#   -j WORKERS  scratch copies worked on at once (default 3); each builds
#               and runs its tests two at a time
#   -d SCRATCH  where the copies go (default build/mutants, emptied first)
#   NAME...     only these mutants (default all)
#
# Prints one line per mutant (caught, SURVIVED, or NOBUILD for one that
# does not compile), then "caught C of N". A mutant's build and test
# output stays in SCRATCH/logs/NAME.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
workers=3
scratch=$root/build/mutants
dryrun=
while getopts 'nj:d:' opt; do
  case $opt in
    n) dryrun=1 ;;
    j) workers=$OPTARG ;;
    d) scratch=$OPTARG ;;
    *) echo "usage: $0 [-n] [-j WORKERS] [-d SCRATCH] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $workers =~ ^[1-9][0-9]*$ ]] || { echo "mutants.sh: -j wants a positive number" >&2; exit 2; }

# Each mutant: name, file, a perl substitution (whole file in one string,
# so a pattern may span lines), and what a user would get.
names=() files=() edits=() whats=()
m() { names+=("$1"); files+=("$2"); edits+=("$3"); whats+=("$4"); }

H=harness/harness.cpp C=colsweep/colsweep.cpp S=spinprobe/spinprobe.cpp T=CMakeLists.txt

# Bring-up and counter check.
m initversion   $H 's/PAPI_library_init\(PAPI_VER_CURRENT\) !=/PAPI_library_init(0x06000000) !=/' "library asked for another version"
m initsign      $H 's/PAPI_library_init\(PAPI_VER_CURRENT\) != PAPI_VER_CURRENT/PAPI_library_init(PAPI_VER_CURRENT) < 0/' "any positive version accepted"
m hwctrsone     $H 's/PAPI_num_cmp_hwctrs\(cpu\)/PAPI_num_cmp_hwctrs(1)/' "the uncore component's counters decide"
m hwctrszero    $H 's/PAPI_num_cmp_hwctrs\(cpu\)/PAPI_num_cmp_hwctrs(0)/' "component 0 asked, wherever perf_event is"
m onecounter    $H 's/PAPI_num_cmp_hwctrs\(cpu\) <= 1/PAPI_num_cmp_hwctrs(cpu) < 1/' "one counter accepted"
m twocounters   $H 's/PAPI_num_cmp_hwctrs\(cpu\) <= 1/PAPI_num_cmp_hwctrs(cpu) <= 2/' "two counters refused"
m nodisable     $H 's/\(void\)PAPI_disable_component\(i\);/;/' "other components started"
m disableall    $H 's/if \(i != cpu\)\n(\s*\/\/[^\n]*\n)*\s*//' "perf_event disabled too"
m disablefrom1  $H 's/for \(int i = 0; i < ncomponents; i\+\+\)/for (int i = 1; i < ncomponents; i++)/' "perf_event assumed first"
m findshort     $H 's/i < ncomponents && cpu < 0/i < ncomponents - 1 \&\& cpu < 0/' "last component never looked at"
m namenot       $H 's/strcmp\(info->name, CPUCOMPONENT\) == 0/strcmp(info->name, CPUCOMPONENT) != 0/' "first other component kept"
m noperfall     $H 's/if \(cpu < 0\)\n\s*cpu = 0;\n\s*else\n/if (cpu < 0)\n        cpu = 0;\n/' "without perf_event, everything disabled"
m disableafter  $H 's/(\n    if \(cpu < 0\)\n.*?\(void\)PAPI_disable_component\(i\);\n)(.*?PAPI_num_cmp_hwctrs\(cpu\) <= 1\)\n\s*failwith\(NOCOUNTERS\);\n)/\n$2$1/s' "components disabled once the library is up"
m nocountermsg  $H 's/or PAPI not supported\.\\n/or PAPI not supported\\n/' "message without its full stop"
# Start and read.
m nonull        $H 's/\n\s*\*evset = PAPI_NULL;//' "event set handle left as found"
m addpositive   $H 's/(PAPI_add_events\(\*evset, events, NEVENTS\);\n\s*if \(c) != PAPI_OK/$1 < PAPI_OK/' "a partial add accepted"
m startpositive $H 's/(PAPI_start\(\*evset\);\n\s*if \(c) != PAPI_OK/$1 < PAPI_OK/' "positive start result accepted"
m readpositive  $H 's/(PAPI_read\(evset, values\);\n\s*if \(c) != PAPI_OK/$1 < PAPI_OK/' "positive read result accepted"
m addone        $H 's/PAPI_add_events\(\*evset, events, NEVENTS\)/PAPI_add_events(*evset, events, 1)/' "only the first event counted"
m noreset       $H 's/\n\s*c = PAPI_reset\(evset\);\n\s*if \(c != PAPI_OK\)\n\s*failwith\(READFAILED, c\);//' "counters not zeroed after the read"
m resetfirst    $H 's/int c = PAPI_read\(evset, values\);(.*?)c = PAPI_reset\(evset\);/int c = PAPI_reset(evset);$1c = PAPI_read(evset, values);/s' "counters zeroed before they are read"
m readmsg       $H 's/READFAILED, c\);\n\s*c = PAPI_reset/STARTFAILED, c);\n    c = PAPI_reset/' "a read failure called a start failure"
# Failure report and clock.
m noferror      $H 's/if \(fflush\(stdout\) != 0 \|\| ferror\(stdout\)\)/if (fflush(stdout) != 0)/' "lost report on a terminal exits 0"
m noflush       $H 's/if \(fflush\(stdout\) != 0 \|\| ferror\(stdout\)\)/if (ferror(stdout))/' "lost buffered report exits 0"
m exitzero      $H 's/\(void\)n;\n\s*exit\(1\);/(void)n;\n    exit(0);/' "fixed failures exit 0"
m exitzerofmt   $H 's/fprintf\(stderr, fmt, text\);\n\s*exit\(1\);/fprintf(stderr, fmt, text);\n    exit(0);/' "PAPI failures exit 0"
m nonewline     $H 's/strlen\(msg\)\)/strlen(msg) - 1)/' "fixed messages lose their newline"
m errtostdout   $H 's/fprintf\(stderr, fmt, text\)/printf(fmt, text)/' "PAPI failures on standard output"
m nulltext      $H 's/text == NULL \|\| //' "no text: (null) or a crash"
m clockms       $H 's/usec \/ 1000000\.0f/usec \/ 1000.0f/' "clock in milliseconds"
m clockdouble   $H 's/usec \/ 1000000\.0f/usec \/ 1000000.0/' "clock divided in double precision"
m clocknofloat  $H 's/float usec = \(float\)PAPI_get_virt_usec\(\);\n\s*return usec \/ 1000000\.0f;/return (float)(PAPI_get_virt_usec() \/ 1000000.0);/' "clock converted after a double division"
# colsweep.
m swapevents    $C 's/\{PAPI_L1_DCM, PAPI_L3_DCM\}/{PAPI_L3_DCM, PAPI_L1_DCM}/' "events counted in the other order"
m swaplines     $C 's/cache misses = %lld\\n", values\[1\]/cache misses = %lld\\n", values[0]/' "line 2 shows the L1 count"
m passes19      $C 's/PASSES = 20/PASSES = 19/' "one pass fewer"
m rowmajor      $C 's/double x = ad\[r\]\[c\];\n(\s*)ad\[r\]\[c\]/double x = ad[c][r];\n$1ad[c][r]/' "row order instead of column order"
m onemul        $C 's/x \* 3\.0 \+ x/x * 4.0/' "one multiply instead of multiply and add"
m nounroll      $C 's/#pragma GCC unroll 8\n//' "sweep without unrolling"
m rowsize       $C 's/malloc\(COLS \* sizeof\(double\)\)/malloc(COLS)/' "rows an eighth of their size"
m nomalloccheck $C 's/\n\s*if \(ad\[r\] == NULL\)\n\s*failwith\("malloc failed\\n"\);//' "refused row not noticed"
m mallocmsg     $C 's/failwith\("malloc failed\\n"\)/failwith("malloc failed")/' "malloc message without newline"
m ratedouble    $C 's/\(double\)\(MFLOPS \/ \(t1 - t0\)\)/(double)MFLOPS \/ (t1 - t0)/' "rate divided in double precision"
m rate41        $C 's/const float MFLOPS = \(float\)\(FLOPS \/ 1\.0e6\);/const float MFLOPS = 41.0f;/' "the original rate numerator"
m timereversed  $C 's/MFLOPS \/ \(t1 - t0\)/MFLOPS \/ (t0 - t1)/' "negative rate"
m t0afterstart  $C 's/float t0 = gettime\(\);\n(\s*)startcounters\(events, &evset\);/startcounters(events, \&evset);\n$1float t0 = gettime();/' "start left out of the timed interval"
m fillinwindow  $C 's/(\n    \/\/ Fill in the same.*?= 1\.0 \/ 3\.0;\n)(.*?clobbermemory\(\);\n)/\n$2$1/s' "the fill counted with the passes"
m nobarrier     $C 's/clobbermemory\(\);\n\s*for \(int p/for (int p/' "first barrier dropped"
m nocheckreport $C 's/\n\s*checkreport\(\);//' "lost report exits 0"
m flopsformat   $C 's/Total software flops = %f/Total software flops = %e/' "flops line in exponent form"
# spinprobe.
m querytotins   $S 's/PAPI_query_event\(PAPI_TOT_CYC\)/PAPI_query_event(PAPI_TOT_INS)/' "another event asked for"
m querypositive $S 's/PAPI_query_event\(PAPI_TOT_CYC\) != PAPI_OK/PAPI_query_event(PAPI_TOT_CYC) < PAPI_OK/' "positive query result accepted"
m warmup        $S 's/RAND_WARMUP = 1000000/RAND_WARMUP = 100000/' "large warm-up a tenth"
m warmupsmall   $S 's/RAND_WARMUP = 10000;/RAND_WARMUP = 1000;/' "small warm-up a tenth"
m side99        $S 's/SPIN_SIDE = 100;/SPIN_SIDE = 99;/' "small loop 99 cubed"
m side999       $S 's/SPIN_SIDE = 1000;/SPIN_SIDE = 999;/' "large loop 999 cubed"
m side100       $S 's/SPIN_SIDE = 1000;/SPIN_SIDE = 100;/' "large loop as small as the small build"
m l2event       $S 's/\{PAPI_TOT_CYC, PAPI_L3_TCM\}/{PAPI_TOT_CYC, PAPI_L2_TCM}/' "level-2 misses counted"
m emptyloop     $S 's/\n\s*donotoptimize\(k\);/\n                ;/' "the compiler removes the loop"
m noshutdown    $S 's/\n\s*PAPI_shutdown\(\);//' "no shutdown"
m shutdownfirst $S 's/checkreport\(\);\n(\s*)PAPI_shutdown\(\);/PAPI_shutdown();\n$1checkreport();/' "shutdown before the report is flushed"
m elapseddouble $S 's/\(double\)\(t1 - t0\)/(double)t1 - t0/' "difference taken in double precision"
m cyclesline    $S 's/Total CPU cycles = %lld\\n", values\[0\]/Total CPU cycles = %lld\\n", values[1]/' "cycle line shows the miss count"
m t0beforewarm  $S 's/(\n    for \(int i = 0; i < RAND_WARMUP; i\+\+\)\n\s*rand\(\);\n)(\n\s*float t0 = gettime\(\);\n)/$2$1/' "warm-up inside the timed interval"
# Build settings.
m noalign       $T 's/\n\s*target_compile_options\(\$\{name\} PRIVATE -Wa,-mbranches-within-32B-boundaries\)//' "loop branches on 32-byte boundaries"
m nobuildrpath  $T 's/\n\s*BUILD_WITH_INSTALL_RPATH TRUE//' "build tree path of empty entries"
m nolinkpath    $T 's/\n\s*INSTALL_RPATH_USE_LINK_PATH TRUE//' "PAPI_ROOT's library folder lost"
m rpathtypo     $T 's/INSTALL_RPATH "\/usr\/local\/lib"/INSTALL_RPATH "\/usr\/lib\/local"/' "no /usr/local/lib"
m lazybinding   $T 's/\n\s*target_link_options\(\$\{name\} PRIVATE -Wl,-z,now\)//' "symbols bound lazily, inside the window"
m nocontract    $T 's/ -ffp-contract=off//' "multiply and add may fuse"
m novectoff     $T 's/ -fno-tree-vectorize//' "loops may be vectorised"
m o3            $T 's/set\(CMAKE_CXX_FLAGS_RELEASE "-O2 -g"\)/set(CMAKE_CXX_FLAGS_RELEASE "-O3 -g")/' "built at -O3"
m smalldefine   $T 's/PRIVATE SPINPROBE_SMALL\)/PRIVATE SPINPROBE_SMAL)/' "small build gets the large constants"

# Which mutants to run.
pick=()
if [ $# -eq 0 ]; then
  pick=("${!names[@]}")
else
  for want in "$@"; do
    found=
    for i in "${!names[@]}"; do [ "${names[$i]}" = "$want" ] && { pick+=("$i"); found=1; }; done
    [ -n "$found" ] || { echo "mutants.sh: no mutant named $want" >&2; exit 2; }
  done
fi

start=$(date +%s)
rm -rf "$scratch"
mkdir -p "$scratch/logs"

# One pristine copy of the tree as it is now, committed or not.
mkdir "$scratch/pristine"
(cd "$root" && git ls-files -z -co --exclude-standard | xargs -0 tar -cf - --) | tar -xf - -C "$scratch/pristine"

if [ -n "$dryrun" ]; then
  bad=0
  for i in "${pick[@]}"; do
    f=$scratch/pristine/${files[$i]}
    if perl -0777 -p -e "${edits[$i]}" "$f" | cmp -s - "$f"; then
      echo "does not apply: ${names[$i]}"; bad=1
    fi
  done
  [ $bad -eq 0 ] && echo "all ${#pick[@]} mutants apply"
  exit $bad
fi

# worker K: builds its own copy once, then takes every WORKERS-th mutant.
worker() {
  local k=$1 tree=$scratch/w$1/src out=$scratch/w$1/build
  mkdir -p "$scratch/w$k"
  cp -a "$scratch/pristine" "$tree"
  if ! { cmake -S "$tree" -B "$out" -DBUILD_TESTING=ON && cmake --build "$out" -j 2; } \
       >"$scratch/logs/worker$k.log" 2>&1; then
    echo "worker $k: the unmutated tree does not build, see $scratch/logs/worker$k.log" >&2
    return 1
  fi
  local n=0
  for i in "${pick[@]}"; do
    n=$((n + 1))
    [ $(((n - 1) % workers)) -eq "$k" ] || continue
    local name=${names[$i]} file=${files[$i]} log=$scratch/logs/${names[$i]}.log verdict failed=
    if ! perl -0777 -pi -e "${edits[$i]}" "$tree/$file" ||
       cmp -s "$tree/$file" "$scratch/pristine/$file"; then
      verdict=NOTAPPLIED
    elif ! cmake --build "$out" -j 2 >"$log" 2>&1; then
      verdict=NOBUILD
    elif (cd "$out" && ctest -j 2 --timeout 300 --output-on-failure >>"$log" 2>&1); then
      verdict=SURVIVED
    else
      verdict=caught
      failed=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*(\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\)).*/\1/p' "$log" |
               head -3 | tr '\n' ' ' || true)
    fi
    printf '%s\t%s\t%s\t%s\n' "$name" "$verdict" "${whats[$i]}" "$failed" >>"$scratch/results"
    cp "$scratch/pristine/$file" "$tree/$file"
  done
}

pids=()
for ((k = 0; k < workers; k++)); do
  worker "$k" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ $status -eq 0 ] || exit 1

caught=0 total=0
for i in "${pick[@]}"; do
  line=$(awk -F'\t' -v n="${names[$i]}" '$1 == n' "$scratch/results")
  IFS=$'\t' read -r name verdict what failed <<<"$line"
  printf '%-10s %-14s %-48s %s\n' "$verdict" "$name" "$what" "$failed"
  case $verdict in
    caught) caught=$((caught + 1)); total=$((total + 1)) ;;
    SURVIVED) total=$((total + 1)) ;;
  esac
done
echo "caught $caught of $total (mutants that did not build or apply are not counted); $(( $(date +%s) - start )) s"
