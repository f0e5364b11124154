#!/usr/bin/env bash
# Mutation test of the suite: applies one realistic mistake at a time to a
# scratch copy of the tree, rebuilds, runs the whole suite and reports
# whether the suite caught it (some test failed) or the mistake survived.
# Not part of the default suite; it needs what ./scripts/deps.sh test
# installs, and takes about ten minutes with the defaults.
#
#   scripts/mutants.sh [-n] [-j WORKERS] [-d SCRATCH] [SET|NAME...]
#
#   -n          only check that each mutant applies to the tree as it is
#   -j WORKERS  scratch copies worked on at once (default 3); each builds
#               and runs its tests two at a time
#   -d SCRATCH  where the copies go (default build/mutants, emptied first)
#   SET         every mutant of a set: programs (the three programs, their
#               harness and build settings), runner (papiprobes: runner/
#               with its simulation, and papisim/), scripts (scripts/)
#               healthcheck (the health check and the drain reason
#               papiprobes words for it) or rules (the Prometheus
#               recording and alerting rules)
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
    *) echo "usage: $0 [-n] [-j WORKERS] [-d SCRATCH] [SET|NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $workers =~ ^[1-9][0-9]*$ ]] || { echo "mutants.sh: -j wants a positive number" >&2; exit 2; }

# Each mutant: name, file, a perl substitution (whole file in one string,
# so a pattern may span lines), and what a user would get; it belongs to
# the set named last.
names=() files=() edits=() whats=() sets=()
set=programs
m() { names+=("$1"); files+=("$2"); edits+=("$3"); whats+=("$4"); sets+=("$set"); }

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

# papiprobes: the runner, its simulation and libpapisim.so.
set=runner
P=runner/catalogue/programs.cpp O=runner/commands/runoptions.cpp ST=runner/core/stats.cpp RP=runner/measure/programreport.cpp
G=runner/core/cache.cpp SI=runner/measure/simulated.cpp
MI=runner/documents/parse.cpp MC=runner/compare/hosts.cpp
MT=runner/formats/mergetable.cpp MV=runner/formats/mergecsv.cpp MJ=runner/formats/mergejson.cpp
JO=runner/judge/outlier.cpp
# The model.
m llc16         $P 's/\*m\.llcbytes < BIGCACHE/*m.llcbytes <= BIGCACHE/' "an LLC of exactly 16 MiB no longer judged"
m l1low         $P 's/always\(0\.9, 2\.5\)/always(0.8, 2.5)/' "level-1 misses judged from 0.8 per element"
m ghzcap        $P 's/1\.05 \* \*m\.maxghz/1.5 * *m.maxghz/' "a clock half again above the maximum accepted"
m lowzero       $P 's/always\(0\.0, 0\.001\)/always(std::nullopt, 0.001)/' "a negative l3_tcm_per_iteration is expected"
m instrrange    $P 's/always\(3\.0, 3\.05\)/always(3.0, 3.5)/' "a simulated loop with extra work is expected"
m countflag     $P 's/\{"L3 data cache misses", "l3_dcm", true,/{"L3 data cache misses", "l3_dcm", false,/' "a negative L3 miss count passes"
# The node's topology and its units.
TP=runner/machine/topology.cpp
m llcshallow    $TP 's/o->attr->cache\.depth > best->attr->cache\.depth/o->attr->cache.depth < best->attr->cache.depth/' "the nearest cache taken for the last level: colsweep once per core"
m unknownjoined $TP 's/\(keys\[g\]\.empty\(\) \|\| std::find/(std::find/' "a unit of known place run beside one of unknown place"
# Provenance.
PV=runner/machine/provenance.cpp
m mcfirst       $PV 's/return tidy\(mine \? mine : first\);/return tidy(first);/' "the first processor's microcode reported, whichever CPU ran"
m mccpu0        $PV 's/p\.microcode = microcodeof\(c\);/p.microcode = microcodeof(0);/' "CPU 0's microcode reported for a run pinned elsewhere"
# Site references and calibrate.
RF=runner/judge/references.cpp CA=runner/compare/calibrate.cpp
m refonlow      $RF 's/\*d\.median < ref->low/*d.median <= ref->low/' "a median on the reference's low bound called outside"
m refonhigh     $RF 's/\*d\.median > ref->high/*d.median >= ref->high/' "a median on the reference's high bound called outside"
m refanyfirst   $RF 's/for \(bool any : \{false, true\}\)/for (bool any : {true, false})/' "an every-model reference wins over the node's own model's"
m refbelowzero  $JO 's/\n\s*if \(b\.low < 0 && median >= 0 && countlike\(figure\)\)\n\s*b\.low = 0;//' "a count's reference and normal band reach below 0"
m refquote      runner/core/text.cpp 's/(if \(c == .\\\\.\)\n\s*)i\+\+;/${1};/' "an escaped quote ends a name for the depth check"
m calonlow      $CA 's/f\.median < \*f\.low/f.median <= *f.low/' "calibrate leaves out hosts of no L3 miss at all"
m calonhigh     $CA 's/f\.median > \*f\.high/f.median >= *f.high/' "calibrate leaves out hosts on a model's upper bound"
m calanymodel   $CA 's/g\.anymodel = !bymodel;/g.anymodel = false;/' "calibrate --group-by none writes a reference for no CPU model"
# A node's units.
UN=runner/judge/unitfaults.cpp
m unitsthree    $UN 's/s\.judged = medians\.size\(\) >= JUDGE_MIN_HOSTS;/s.judged = medians.size() > JUDGE_MIN_HOSTS;/' "a node of exactly 3 units never judged unit against unit"
m unitoutsideok $UN 's/if \(d\.second\.outlier \|\| d\.second\.judged == verdict::outside\)/if (d.second.outlier)/' "a unit outside its range no fault: -c 0,4 with CPU 4 at 0.2 GHz exits 0"
m unitlastonly  runner/judge/verdict.cpp 's/outside = outside \|\| unitatfault\(u\);/outside = unitatfault(u);/' "the last unit alone decides the exit status"
m unitsnorefs   $RF 's/\n\s*for \(unitresult &u : p\.units\)\n\s*applyto\(p, u\.result\.derived, s, g\);//' "units never judged against the site references"
m unitfalseread $MI 's/uf\.outlier = v\.type == scalar::boolean && v\.b;/uf.outlier = v.type == scalar::boolean;/' "merge reads a unit's outlier: false as at fault"
m unitsstatusok $MC 's/\n\s*!c\.units\.empty\(\) \|\|//' "merge exits 0 with units at fault and nothing else wrong"
m promunitfew   runner/formats/prom.cpp 's/g->spread\[k\]\.second\.judged && d\.median/d.median/' "papiprobes_unit_outlier 0 written for units never judged"
# Reading reports, statistics.
m negcount      $RP 's/p\.report\[n\]\.count && \*value < 0/p.report[n].count \&\& *value < -1/' "a count of -1 passes"
m zerocount     $RP 's/p\.report\[n\]\.count && \*value < 0/p.report[n].count \&\& *value <= 0/' "a count of 0 fails the run"
m shortreport   $RP 's/if \(n < p\.report\.size\(\)\)/if (n + 1 < p.report.size())/' "a report without its last line accepted"
m infkept       $RP 's/value && std::isfinite\(\*value\) \? value : std::nullopt/value/' "an inf rate kept as a figure"
m mediansum     $ST 's/\? a \+ \(b - a\) \/ 2 :/? (a + b) \/ 2 :/' "the median of two huge figures is inf"
m medianupper   $ST 's/if \(n % 2\)\n/if (n)\n/' "the median of an even count is the upper middle"
m cvpopulation  $ST 's/squares \/ \(v\.size\(\) - 1\)/squares \/ v.size()/' "cv with the population deviation"
m meanoverflow  $ST 's/\n\s*std::frexp\(std::max\(std::fabs\(\*s\.min\), std::fabs\(\*s\.max\)\), &scale\);//' "the mean of huge figures is inf"
# Options and formats.
m stoi10        $O 's/text\.size\(\) > 9/text.size() > 10/' "a 10-digit -n or -c aborts in std::stoi"
m simtimeout    runner/commands/runoptions.h 's/SIMULATED_TIMEOUT = 600/SIMULATED_TIMEOUT = 300/' "simulated runs cut off after 300 s"
m simruns       $O 's/if \(o\.simulate && !o\.runsgiven\)/if (!o.runsgiven)/' "every run command defaults to one run"
m pinlowest     $O 's/o\.cpu = allowed\.back\(\);/o.cpu = allowed.front();/' "pinned to the lowest CPU"
m csvnewline    runner/formats/csv.cpp 's/find_first_of\(",\\"\\r\\n"\)/find_first_of(",\\"")/' "CSV fields with line breaks unquoted"
m jsonstrict    runner/formats/json.cpp 's/error_handler_t::replace/error_handler_t::strict/' "JSON output aborts on a byte that is not UTF-8"
m cvfraction    runner/formats/table.cpp 's/fixed\(\*s\.cv \* 100, 2\)/fixed(*s.cv, 2)/' "the table's cv % shows the fraction"
m simtick       runner/commands/run.cpp 's/o\.simulate && isatty\(STDERR_FILENO\)/o.simulate \&\& isatty(STDOUT_FILENO)/' "simulation seconds shown when stdout is a terminal"
m simllc        runner/commands/run.cpp 's/\n\s*s\.m\.llcbytes = \(double\)g->ll\.size;//' "a simulated run judged against the machine's LLC"
m nobreak       runner/measure/measure.cpp 's/if \(r\.failed\)\n\s*break;\n\s*runs\.push_back/runs.push_back/' "runs go on after a failure"
m paranoid2     runner/measure/hints.cpp 's/\*facts\.paranoid > 2/*facts.paranoid >= 2/' "paranoid 2 blamed"
# Simulation.
m l1unrounded   $SI 's/g\.l1 = nearestaccepted\(machine->l1\);/g.l1 = machine->l1;/' "the machine's L1 given to valgrind unrounded"
m oneline       $G 's/c\.size <= c\.line/c.size < c.line/' "a one-line cache accepted"
m onelinenear   $G 's/\n\s*if \(r\.ways < 2 && sets == 1\)\n\s*r\.ways = 2;//' "nearest geometry of one line is refused by valgrind"
m profileneg    $SI 's/if \(summary\[i\] < 0\)/if (summary[i] < -1)/' "a profile count of -1 passes"
m sumoverflow   $SI 's/__builtin_add_overflow\(w\.d1mr, w\.d1mw, &sum\) \|\| //' "level-1 miss sums overflow unchecked"
m noilmr        $SI 's/\(double\)w\.ilmr \+ //' "l3_tcm leaves out instruction misses"
m emptywindow   $SI 's/w->ir == 0/w->ir < 0/' "a run without a window accepted"
m nopercent     $SI 's/\n\s*if \(c == .%.\)\n\s*out \+= .%.;//' "a % in the folder read as a valgrind pattern"
m preloadcolon  $SI 's/find_first_of\(" :"\)/find_first_of(" ")/' "a library path with a colon preloaded"
m readnotoggle  papisim/papisim.cpp 's/(First thing once the window is left\.\n)\s*CALLGRIND_TOGGLE_COLLECT;\n/$1/' "the simulated window runs on past the read"
# merge.
m depthoff      $MI 's/\+\+depth > MAXDEPTH/depth++ > MAXDEPTH/' "one level more than the limit taken"
m depthnone     $MI 's/stop = toodeep;/(void)0;/' "deep nesting parsed into a tree"
m readall      runner/core/boundedread.cpp 's/while \(text\.size\(\) <= limit\)/while (true)/; s/read\(fd, buf, want\)/read(fd, buf, sizeof buf)/' "a file read to its end, however long"
m hostdel       runner/core/text.h 's/c < 0x20 \|\| c == 0x7f/c < 0x20/' "a host name with DEL accepted"
m nohostcheck   $MI 's/if \(!printable\(hostname\)\)/if (false)/' "a host name with a newline splits the table"
m simulatedany  $MI 's/simulated = v\.type == scalar::boolean && v\.b;/simulated = true;/' "every document called simulated"
m failurenull   $MI 's/(p\.failure = object \? \(\*object \? state::object : state::other\) : )v\.type == scalar::null \? state::null : state::other;/${1}state::other;/' "a null failure read as a failure"
m floor50       $JO 's/SHARE \* std::fabs\(clustermedian\)/0.5 * std::fabs(clustermedian)/' "the outlier floor 50 %"
m threemad      $JO 's/MADS \* mad,/3 * mad,/' "outliers past three MADs"
m deviationsign $JO 's/\/ std::fabs\(clustermedian\) \* 100/\/ clustermedian * 100/' "deviation's sign flips below a negative median"
m twohosts      runner/judge/outlier.h 's/JUDGE_MIN_HOSTS = 3/JUDGE_MIN_HOSTS = 2/' "two hosts judged"
m failuresok    $MC 's/ \|\| !c\.failures\.empty\(\)//' "merge exits 0 with failures"
m outsideok     $MC 's/ \|\| !c\.outside\.empty\(\)//' "merge exits 0 with every host outside the model"
m nonoise       $JO 's/std::max\(\{MADS \* mad, SHARE \* std::fabs\(clustermedian\), noise\}\)/((void)noise, std::max(MADS * mad, SHARE * std::fabs(clustermedian)))/' "counts of 3 and 5 around 4 called outliers"
m onegroup      $MC 's/groupkey\{bymodel \? doc\.cpumodel : "", doc\.kind\}/groupkey{"", doc.kind}/' "two CPU models compared as one population"
m collideok     $MI 's/if \(giventwice\(p, g, r\.key, where\)\)/if (false)/' "a figure given twice counts its host twice"
m valuesany     $MI 's/\+\+values > MAXVALUES/values > MAXVALUES/g' "a document of empty objects parsed into a tree"
m jsonslices    $MJ 's/t \+= i \? ",\\n" : "\\n";/t += i > sl.first ? ",\\n" : "\\n";/' "merge -f json loses the comma between two slices of a figure's hosts"

MB=runner/compare/baseline.cpp
m noiseabsolute $MB 's/noisefloor\(fc\.figure, was\) \/ std::fabs\(was\)/noisefloor(fc.figure, was)/' "a count's noise taken as a ratio of changes: 10 misses then and 13 now moved"
m csvmoved      $MV 's/h\.changed \? "changed" : f\.moved \? "moved" : "no"/h.changed ? "changed" : "no"/' "merge -f csv says no for a group that moved"

# merge's and run's pages.
HP=runner/formats/page.cpp MH=runner/formats/mergepage.cpp
m pageoutside   $MI 's/if \(r\.verdict != rawfigure::none\) \{/if (r.verdict == rawfigure::expected) {/' "a figure every host judged outside loses its model range on the page"
m pagenormal    $MH 's/normalband band = normalbandof\(fig\.name, fig\.clustermedian, fig\.mad, fig\.noise\);/normalband band{fig.clustermedian - 6 * fig.mad, fig.clustermedian + 6 * fig.mad};/' "the page's normal band forgets the 5 % floor"
m pagemodel     $MH 's/if \(fig\.hasrange\) \{/if (fig.hasrange \&\& fig.judged) {/' "an unjudged figure's model range left off the page"
m pageaxis      $HP 's/wide hi = all\.empty\(\) \? 1 : \*std::max_element\(all\.begin\(\), all\.end\(\)\);/wide hi = all.empty() ? 1 : all.back();/' "the axis ends at the last bound, markers past the plot"
m pagerows      $HP 's/rowend\.size\(\) < LABELROWS/rowend.size() <= LABELROWS/' "a seventh row of outlier labels"
m pagepile      $HP 's/if \(r == rowend\.size\(\)\) \{\n\s*l\.labelat\.push_back\(std::nullopt\);\n\s*l\.unlabelled\.push_back\(m\);\n\s*continue;\n\s*\}/if (r == rowend.size())\n            r--;/' "outlier labels past the rows pile up in the last"
m runpagemsg    runner/formats/runpage.cpp 's/isolated\(f\.message\) \+ "<\/pre>/f.message + "<\/pre>/' "a failure's message is markup on run's page"
m pagefailrows  $MH 's/row\.emplace\(std::tuple\{failureprogram\(f\), failuremessage\(f\),/row.emplace(std::tuple{failureprogram(f), std::string(),/' "the page keeps one failure message of each program"
m rangelowmax   $MC 's/std::min\(\*fig\.low, \*f\.low\)/std::max(*fig.low, *f.low)/' "the page's model band starts at the highest of the hosts' low bounds"
m rangehighmin  $MC 's/std::max\(\*fig\.high, \*f\.high\)/std::min(*fig.high, *f.high)/' "the page's model band ends at the lowest of the hosts' high bounds"
m modelcontrols $MI 's/(hascpumodel = v\.type == scalar::text && v\.s\.size\(\) <= 256) && printable\(v\.s\);/$1;/' "a CPU model with an escape sequence names a group"
m pagebidi      $HP 's/(static bool hiddencontrol\(unsigned long cp\)\n\{\n)/${1}    return cp == 0x85;\n/' "U+202E in a host name reverses the page's text"
m pagenarrow    $HP 's/typedef long double wide;/typedef double wide;/; s/std::max\(z - a, 1\.0L\)/std::max(z - a, 1.0)/; s/std::max\(0\.0L,/std::max(0.0,/' "medians of 1e308 and -1e308 give nan coordinates"
m pagedense     runner/formats/page.h 's/DENSEMARKERS = 2000;/DENSEMARKERS = 2000000;/' "a marker per host however many: a page of 100 MB"
m bigtogether   $MI 's/bool parsed = json::sax_parse\(streamiterator\{&s\}, streamiterator\{\}, &r\);/std::string whole(streamiterator{&s}, streamiterator{});\n    bool parsed = json::sax_parse(whole, &r);/' "huge documents parsed side by side, each thread's memory at once"

# Hostile input and what no test guarded: the runner's edges (-o, its
# descriptors, messages on a terminal, reading reports, UTF-8).
CL=runner/commands/output.cpp U8=runner/core/text.cpp
m stderrfree    runner/commands/main.cpp 's/for \(int fd = 0; fd < 3; fd\+\+\)/for (int fd = 0; fd < 2; fd++)/' "a closed standard error taken by the next file opened"
m negtime       $RP 's/if \(p\.report\[n\]\.count && \*value < 0\)/if (*value < 0)/' "a negative time or rate fails the run"
m surrogateend  $U8 's/cp <= 0xDFFF/cp < 0xDFFF/' "U+DFFF passes as it came"
m leadf8        $U8 's/\(c & 0xF8\) == 0xF0 \? 4/(c \& 0xF0) == 0xF0 ? 4/' "bytes F8 to FF taken for lead bytes"
m renameany     $CL 's/lstat\(o\.target\.c_str\(\), &st\) == 0 && !S_ISREG\(st\.st_mode\)/false/' "a FIFO put in the target's place replaced by the rename"
m fifononblock  $CL 's/open\(path\.c_str\(\), O_WRONLY \| O_NOCTTY \| O_CLOEXEC\)/open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)/' "-o to a FIFO refused until its reader is there"
m stickylinks   $CL 's/\(fst\.st_mode & S_ISVTX\) && \(fst\.st_mode & S_IWOTH\) &&\n\s*st\.st_uid != geteuid\(\) && st\.st_uid != fst\.st_uid/false/' "another user's link in /tmp followed by root"
m stickyowner   $CL 's/st\.st_uid != geteuid\(\) && st\.st_uid != fst\.st_uid/st.st_uid != fst.st_uid/' "root's own link refused in another user's sticky folder"
m stickymode    $CL 's/\(fst\.st_mode & S_ISVTX\) && \(fst\.st_mode & S_IWOTH\)/(fst.st_mode \& S_ISVTX)/' "a link in a sticky folder only its owner writes refused"
m fdbyname      $CL 's/if \(todo\.empty\(\) && \(descriptor = descriptorname\(here\)\)\)/if (false)/' "-o /dev/stdout replaces the log behind standard output"
m fdreadonly    $CL 's/\(flags & O_ACCMODE\) == O_RDONLY/false/' "-o to a descriptor open only for reading fails after the runs"
m twice         $O 's/if \(std::find\(o\.programs\.begin\(\), o\.programs\.end\(\), name\) != o\.programs\.end\(\)\)/if (false)/' "a program named twice runs twice, its series doubled"
m tablecontrols runner/formats/table.cpp 's/t \+= failurehead\(f\) \+ ":\\n" \+ indented\(visible\(f\.message\)/t += failurehead(f) + ":\\n" + indented((f.message)/' "a program's escape sequences reach the terminal"
m mergecontrols $MT 's/visible\(trimmed\(failuremessage\(f\)\)\)/trimmed(failuremessage(f))/' "another machine's escape sequences reach the terminal"
m c1controls    $U8 's/n == 2 && c == 0xC2 && \(unsigned char\)text\[i \+ 1\] < 0xA0/false/' "U+009B sent raw to the terminal"

# The command line: the one option parser and the documents' reader.
OP=runner/commands/options.cpp RD=runner/documents/read.cpp
m valueletter   $OP 's/if \(opt == .:. && c\.namedinerrors\)/if (false)/' "merge names a missing value by its letter, as run does"
m helpisown     $OP 's/if \(opt == .h.\)\n\s*return parsed::help;//' "-h handed to the command as one of its own: no help"
m groupnone     $OP 's/s\.bymodel = arg == "cpu_model";/s.bymodel = true;/' "--group-by none compares within each CPU model"
m onebatch      $RD 's/if \(first \+ BATCH < total\)/if (false)/' "the documents past the first batch never read"

# The scripts: scripts/deps.sh's reading of /proc/locks.
set=scripts
m lockdevdec    scripts/deps.sh 's/printf "%02x:%02x %s\\n"/printf "%02d:%02d %s\\n"/' "a lock's holder looked for by its device in decimal"

# The health check and the drain reason the runner words for it.
set=healthcheck
HC=cluster/papiprobes-healthcheck DR=runner/judge/drain.cpp
m hcanywhere    $HC 's/ourdrain\(\) \{ \[\[ \$reason == "\$OURS"\* \]\]; \}/ourdrain() { [[ \$reason == *"\$OURS"* ]]; }/' "an admin's reason that mentions papiprobes: is resumed"
m hclinkmode    $HC 's/stat -L -c \x27%d %i %u %a\x27 -- "\/dev\/fd\/\$conffd"/stat -c \x27%d %i %u %a\x27 -- "\$conf"/' "a linked settings file judged by the link"
m hcrereads     $HC 's/\. "\/dev\/fd\/\$conffd"/. "\$conf"/' "the settings read again by name after the check"
m hcfolderowner $HC 's/trusted "\$owner" \|\| die "\$what \$are in \$1, which belongs to user/true || die "\$what \$are in \$1, which belongs to user/' "a folder of another user's trusted"
m hcnolock      $HC 's/if ! flock -n "\$lockfd"; then/if false; then/' "two checks at once"
m hcmarks       $HC 's/while \[\[ \$part == \*\[[^\]]*\] \]\]; do part=\$\{part%\?\}; done/:/' "DOWN* read as a state of its own"
m hcdryacts     $HC 's/if \[ -n "\$dryrun" \]; then\n  tell "would run/if false; then\n  tell "would run/' "a dry run drains"
m hcskipall     $HC 's/\[\[ \$fault == "\$OURS nopmu "\* \]\]/[[ \$fault == "\$OURS "* ]]/' "PROBES_NO_PMU=skip passes every fault"
m hcdownfails   $HC 's/say "\$slurmerror; the probes run, and the next check acts"/die "\$slurmerror"/' "no probe while Slurm cannot answer at start-up"
m drainquotes   $DR "s/c == '\"' \\? '\\\\'' : c/c/" "a reason ending in a quote drained again on every check"
m drainfirstpmu $DR 's/if \(k == 0\)\n(\s*)return slurmtext/if (k != 1)\n$1return slurmtext/' "a missing PMU hides another program's fault"
m drainpmucpu   $DR 's/cpus\.empty\(\) \|\| nopmu \?/cpus.empty() ?/' "a node without a PMU drained as one CPU's fault"
m drainrefwords $DR 's/d\.missedrange == missed::reference && d\.ref \?/d.ref ?/' "a median outside the model drained with the reference's band"

# The Prometheus rules and alerts.
set=rules
PR=cluster/prometheus/papiprobes-rules.yml PA=cluster/prometheus/papiprobes-alerts.yml
m unitfailalone $PA 's/\n\s*or \(\n\s*papiprobes_unit_failed == 1\n.*?\n\s*\)(\n\s*for: 30m)/$1/s' "a CPU that fails raises no alert unless a figure of it is off too"
m unitoutalone  $PA 's/papiprobes_unit_figure_outside == 1 or //' "a CPU outside its range raises no alert unless it is off its siblings too"
m l3tcmthree    $PA 's/(papiprobes_l3_cache_misses_per_iteration:hosts) >= 3/$1 > 3/' "a group of 3 nodes never alerts on l3_tcm_per_iteration"
m simulatedl1   $PR 's/(l1_data_cache_misses_per_element:median\n.*?)\n\s*unless on \(instance, job\) \(papiprobes_simulated == 1\)/$1/s' "simulated nodes move the group median of l1_dcm_per_element"

# Which mutants to run.
pick=()
if [ $# -eq 0 ]; then
  pick=("${!names[@]}")
else
  for want in "$@"; do
    found=
    for i in "${!names[@]}"; do
      [ "${names[$i]}" = "$want" ] || [ "${sets[$i]}" = "$want" ] && { pick+=("$i"); found=1; }
    done
    [ -n "$found" ] || { echo "mutants.sh: no mutant or set named $want" >&2; exit 2; }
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
    # A mutant is caught at its first failed test: the rest need not run.
    elif (cd "$out" && ctest -j 2 --timeout 300 --stop-on-failure --output-on-failure >>"$log" 2>&1); then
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
