#!/usr/bin/env bash
# Checks installation as users do it: cmake --install into a prefix, the
# manual pages, the Debian package and the RPM.
#
#   install.sh SOURCE_DIR BUILD_DIR install|manpages|package|rpm|modulefile|completion
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
check=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Every message the programs can write, as they write it (read by name below).
# shellcheck disable=SC2034
messages_colsweep=(
  "No hardware counters here, or PAPI not supported."
  "malloc failed"
  "PAPI failed to start counters:"
  "PAPI failed to read counters:"
  "Could not write the report to standard output."
)
# shellcheck disable=SC2034
messages_spinprobe=(
  "No hardware counters here, or PAPI not supported."
  "No instruction counter? How lame."
  "PAPI failed to start counters:"
  "PAPI failed to read counters:"
  "Could not write the report to standard output."
)

# What both packages hold under /usr.
packaged=(
  bin/colsweep bin/spinprobe bin/spinprobe-small bin/papiprobes
  lib/papiprobes/libpapisim.so
  share/man/man1/colsweep.1.gz share/man/man1/spinprobe.1.gz
  share/man/man1/spinprobe-small.1.gz share/man/man1/papiprobes.1.gz
  share/doc/papiprobes/copyright share/doc/papiprobes/changelog.gz
  share/lintian/overrides/papiprobes
  lib/papiprobes/papiprobes-offer
  lib/systemd/system/papiprobes-metrics.service lib/systemd/system/papiprobes-metrics.timer
  share/doc/papiprobes/examples/healthcheck.conf
  share/papiprobes/papiprobes.sbatch share/papiprobes/papiprobes-healthcheck
  share/papiprobes/prometheus/papiprobes-rules.yml share/papiprobes/prometheus/papiprobes-alerts.yml
  share/papiprobes/grafana/papiprobes.json
  share/bash-completion/completions/papiprobes
)
# The Lmod modulefile, named by the version.
version=$("$build/papiprobes" --version | awk '{ print $2 }')
packaged+=("share/papiprobes/modulefiles/papiprobes/$version.lua")
# The programs that must search /usr/local/lib for a hand-built PAPI.
runpath_programs=(colsweep spinprobe spinprobe-small)

# makepackages GENERATORS: runs cpack in a folder of its own.
makepackages() {
  (cd "$tmp" && cpack -G "$1" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
    { cat "$tmp/cpack.log"; exit 1; }
}

# gzipped FILE SOURCE: FILE was made by gzip -9n (no name, no time stamp,
# maximum compression) and unpacks to SOURCE.
gzipped() {
  [ "$(od -A n -t x1 -N 9 "$1" | tr -d ' \n')" = 1f8b08000000000002 ] ||
    bad "${1#"$tmp"/} is not compressed with gzip -9n: $(od -A n -t x1 -N 9 "$1")"
  zcat "$1" | cmp -s - "$2" || bad "${1#"$tmp"/} does not unpack to ${2#"$src"/}"
}

# page NAME: the source's manual page NAME as installed, with the build's
# version in its title line.
page() { sed "1s/\"papiprobes [^\"]*\"/\"papiprobes $version\"/" "$src/doc/$1"; }

# debfiles DEB: the package's files and links with their modes, as "MODE /PATH".
debfiles() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $6 }' | sort
}

# The license of the packaged copyright's "Files: *" stanza.
copyright_license() {
  awk '/^Files: \*$/ { f = 1 } f && /^License:/ { print $2; exit }' "$src/packaging/copyright"
}

case "$check" in
  install)
    # Another package's page in the same prefix, which the install must leave alone.
    mkdir -p "$tmp/p/share/man/man1"
    echo '.TH OTHER 1' >"$tmp/p/share/man/man1/other.1"
    cmake --install "$build" --prefix "$tmp/p" >/dev/null
    for f in bin/colsweep bin/spinprobe bin/spinprobe-small bin/papiprobes \
             share/man/man1/colsweep.1.gz share/man/man1/spinprobe.1.gz share/man/man1/spinprobe-small.1.gz \
             share/man/man1/papiprobes.1.gz share/papiprobes/papiprobes.sbatch \
             share/papiprobes/papiprobes-healthcheck \
             lib/papiprobes/libpapisim.so; do
      [ -f "$tmp/p/$f" ] || bad "$f not installed"
    done
    # The rules and the dashboard, as they are in cluster/.
    for f in prometheus/papiprobes-rules.yml prometheus/papiprobes-alerts.yml grafana/papiprobes.json; do
      cmp -s "$tmp/p/share/papiprobes/$f" "$src/cluster/$f" || bad "share/papiprobes/$f is not cluster/$f"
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
    grep -qx $'[^,]*,spinprobe-small,2,cycles,1000000,[a-z]*\r' <<<"$out" ||
      bad "installed papiprobes did not run the installed spinprobe-small: $out"
    # spinprobe-small's page is spinprobe's, found through man.
    MANWIDTH=200 man -M "$tmp/p/share/man" spinprobe-small 2>&1 | grep -q 'spinprobe, spinprobe-small' ||
      bad "man spinprobe-small does not show the spin probe's page"
    # Every page is compressed, none is left beside its .gz, and only ours are touched.
    for gz in "$tmp"/p/share/man/man1/*.gz; do
      gzipped "$gz" <(page "$(basename "$gz" .gz)")
      zcat "$gz" | sed -n 1p | grep -q "\"papiprobes $version\"" || bad "${gz#"$tmp"/p/} does not name version $version"
      [ ! -e "${gz%.gz}" ] || bad "${gz#"$tmp"/p/} is installed uncompressed too"
    done
    [ -f "$tmp/p/share/man/man1/other.1" ] && [ ! -e "$tmp/p/share/man/man1/other.1.gz" ] ||
      bad "the install compressed a page it did not install"
    # The version is the build's, whatever the source's page says.
    mkdir -p "$tmp/oldsrc/doc"
    for name in colsweep spinprobe papiprobes; do
      sed '1s/"papiprobes [^"]*"/"papiprobes 0.9.0"/' "$src/doc/$name.1" >"$tmp/oldsrc/doc/$name.1"
    done
    cmake -DPROBES_SOURCE_DIR="$tmp/oldsrc" -DPROBES_VERSION=7.8.9 -DPROBES_MANDIR=man -DCMAKE_INSTALL_PREFIX="$tmp/v" \
      -P "$src/cmake/manpages.cmake" >/dev/null || bad "cmake/manpages.cmake failed"
    for name in colsweep spinprobe papiprobes; do
      head -n 1 "$tmp/v/man/man1/$name.1" | grep -q ' "papiprobes 7\.8\.9" ' ||
        bad "$name.1 installed with $(head -n 1 "$tmp/v/man/man1/$name.1"), not the build's 7.8.9"
    done
    [ -f "$tmp/p/share/doc/papiprobes/copyright" ] || bad "share/doc/papiprobes/copyright not installed"
    # A prefix gets no lintian override (the packages' alone), the units
    # (running the prefix's papiprobes, enabled nowhere), and the sample
    # settings: all comments, naming each setting the health check has a
    # default for, and no other.
    [ ! -e "$tmp/p/share/lintian" ] || bad "cmake --install put a lintian override in the prefix"
    grep -qx "ExecStart=$tmp/p/bin/papiprobes run .*" "$tmp/p/lib/systemd/system/papiprobes-metrics.service" ||
      bad "the installed service does not run the installed papiprobes"
    [ -f "$tmp/p/lib/systemd/system/papiprobes-metrics.timer" ] || bad "the timer is not installed"
    grep -qxF "papiprobes='$tmp/p/bin/papiprobes'" "$tmp/p/share/papiprobes/papiprobes.sbatch" ||
      bad "the installed batch script does not run the installed papiprobes"
    [ ! -e "$tmp/p/etc" ] || bad "the install enabled something: $(find "$tmp/p/etc")"
    sample=$tmp/p/share/doc/papiprobes/examples/healthcheck.conf
    grep -qv '^\(#.*\)\?$' "$sample" && bad "the sample settings set something: $(grep -v '^\(#.*\)\?$' "$sample")"
    defaults=$(grep -oE '^PROBES_[A-Z_]+=' "$src/cluster/papiprobes-healthcheck" | tr -d = | sort -u)
    named=$(grep -oE '^#PROBES_[A-Z_]+=' "$sample" | tr -d '#=' | sort -u)
    [ "$defaults" = "$named" ] ||
      bad "the sample names other settings than the health check's:"$'\n'"$(diff <(echo "$defaults") <(echo "$named"))"
    gzipped "$tmp/p/share/doc/papiprobes/changelog.gz" "$src/packaging/changelog"
    # Installing again over an install works, and the manifest names what is
    # installed: removing what it lists leaves no file behind. (A component
    # of its own keeps this manifest apart from the packaging tests'.)
    for again in 1 2; do
      cmake --install "$build" --component Unspecified --prefix "$tmp/m" >"$tmp/m.log" 2>&1 ||
        { cat "$tmp/m.log"; bad "install number $again into one prefix failed"; }
    done
    xargs -d '\n' rm -f -- <"$build/install_manifest_Unspecified.txt"
    left=$(find "$tmp/m" ! -type d)
    [ -z "$left" ] || bad "removing the manifest's files leaves: $left"
    ;;
  manpages)
    # Every page renders without a warning, as groff and as man read it
    # from the source tree, and none has a paragraph between two entries of
    # a list (where an entry's .TP was forgotten, or a remark put between).
    for page in "$src"/doc/*.1; do
      name=$(basename "$page")
      warnings=$(groff -man -ww -z "$page" 2>&1)
      [ -z "$warnings" ] || bad "groff warns on $name: $warnings"
      warnings=$(cd "$tmp" && man --warnings -l "$page" 2>&1 >/dev/null)
      [ -z "$warnings" ] || bad "man -l warns on $name: $warnings"
      awk -v page="$name" '/^\.SH/ { section = $0; list = 0; para = 0 }
        /^\.TP/ { if (para) print page ", " section ": a paragraph between two entries of a list, line " line; list = 1; para = 0 }
        /^\.(PP|P|LP)$/ { if (list) { para = 1; line = NR } }' "$page" | grep . && bad "$name breaks a list"
    done
    for page in colsweep spinprobe; do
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
    [ "$(readlink "$src/doc/spinprobe-small.1")" = spinprobe.1 ] || bad "spinprobe-small.1 is not a link to spinprobe.1"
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
                "0.9 to 2.5" "0 to 0.05" "0.45 to 3.0" "0.3 to 7.0" "0 to 0.001" \
                expected outside unjudged perf_event_paranoid papi_avail \
                --simulate --cache instructions instructions_per_iteration "3 to 3.05" \
                "needs valgrind" "not simulated" libpapisim.so html "not judged" impossible /dev/zero \
                prom papiprobes_figure_outside papiprobes_failure_reason papiprobes_failed papiprobes_runs_completed \
                papiprobes_simulated papiprobes_last_run_timestamp_seconds papiprobes-healthcheck \
                PROBES_HEALTHCHECK_CONF PROBES_PROGRAMS PROBES_RUNS PROBES_PAPIPROBES PROBES_PROM SLURM_CONF \
                --drain-reason PROBES_NO_PMU PROBES_HEALTHCHECK_LOCK --dry-run; do
      grep -qF -- "$word" <<<"$text" || bad "papiprobes.1 does not mention $word"
    done
    for status in 0 1 2 4; do
      grep -A1 '^EXIT STATUS$' -A30 <<<"$text" | grep -qE "^ +$status +[A-Z]" ||
        bad "papiprobes.1 does not give exit status $status"
    done
    # The page and --help give the same options: run's (with papiprobes'
    # own --version and --programs) as the entries of OPTIONS, merge's as those of MERGE;
    # --help, made from the runner's own tables, lists each on one line.
    # (Whole outputs are read first: grep -q stopping early would fail the pipe.)
    tophelp=$("$build/papiprobes" --help)
    grep -q 'man papiprobes' <<<"$tophelp" || bad "papiprobes --help does not name man papiprobes"
    helpoptions() { grep -oE '^  (-[a-zA-Z], |    )--[a-z-]+' <<<"$1" | sed 's/.*--//' | sort; }
    # sectionoptions SECTION: the long options of the section's list entries.
    sectionoptions() {
      awk -v s="$1" '/^[A-Z]/ { in_s = ($0 == s) } in_s && /^       -/' <<<"$text" |
        grep -oE -- '--[a-z][a-z-]*' | sed 's/^--//' | sort -u
    }
    for sub in run merge; do
      subhelp=$("$build/papiprobes" "$sub" --help)
      declare "help_$sub=$subhelp"
      grep -q 'man papiprobes' <<<"$subhelp" || bad "papiprobes $sub --help does not name man papiprobes"
      lines=$(grep -cE '^  (-[a-zA-Z], |    )--' <<<"$subhelp")
      [ "$lines" -eq "$(helpoptions "$subhelp" | sort -u | wc -l)" ] ||
        bad "papiprobes $sub --help does not give each option one line of its own"
      for option in $(helpoptions "$subhelp"); do
        grep -qE -- "--$option\b" <<<"$tophelp" || bad "papiprobes --help does not list $sub's --$option"
      done
    done
    diff <(sectionoptions OPTIONS) <({ helpoptions "$help_run"; echo version; echo programs; } | sort -u) >"$tmp/options.diff" ||
      bad "OPTIONS and papiprobes run --help differ (<: the page, >: --help):"$'\n'"$(cat "$tmp/options.diff")"
    diff <(sectionoptions MERGE) <(helpoptions "$help_merge") >"$tmp/options.diff" ||
      bad "MERGE and papiprobes merge --help differ (<: the page, >: --help):"$'\n'"$(cat "$tmp/options.diff")"
    # Every format run takes (as its refusal of another names them) is an
    # entry of OUTPUT.
    refusal=$("$build/papiprobes" run -f nosuchformat 2>&1 || :)
    formats=$(sed -n "s/.*unknown format 'nosuchformat' (\(.*\)).*/\1/p" <<<"$refusal" | sed 's/,\| or / /g')
    [ -n "$formats" ] || bad "papiprobes run -f nosuchformat does not name the formats: $refusal"
    outputsection=$(awk '/^[A-Z]/ { out = ($0 == "OUTPUT") } out' <<<"$text")
    for f in $formats; do
      grep -qE "^       $f( {2,}|$)" <<<"$outputsection" || bad "OUTPUT has no entry of its own for the format $f"
    done
    ;;
  package)
    if ! command -v dpkg-deb >/dev/null; then
      echo "SKIP: dpkg-deb is not installed; the Debian package cannot be built or inspected here."
      exit 0
    fi
    command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (./scripts/deps.sh test)"; exit 1; }
    makepackages DEB
    deb=$(ls "$tmp"/out/*.deb)
    ddeb=$(ls "$tmp"/out/*-dbgsym_*.ddeb) || bad "no -dbgsym package was made"

    # lintian: no error and no warning, on the package and its debug symbols.
    # (The overridden tags are shown, and with them lintian would fail.)
    # It leaves files of its own (mldbm-elf-*) in TMPDIR: the test's folder.
    report=$(TMPDIR=$tmp lintian -EvIL +pedantic --show-overrides --fail-on none "$deb" ${ddeb:+"$ddeb"} 2>&1) ||
      { echo "$report"; bad "lintian could not check the packages"; }
    grep -E '^[EW]: ' <<<"$report" && bad "lintian reports errors or warnings"
    grep -q '^O: papiprobes: custom-library-search-path' <<<"$report" ||
      bad "the lintian override of the search path is not used"

    # The file list: exactly what the packages hold, modes included.
    files=$(debfiles "$deb")
    for f in "${packaged[@]}"; do
      grep -q " /usr/$f\$" <<<"$files" || bad "package lacks /usr/$f"
    done
    while read -r _ path; do
      case " ${packaged[*]} " in *" ${path#/usr/} "*) ;; *) bad "package holds an unexpected $path" ;; esac
    done <<<"$files"
    for f in bin/colsweep bin/spinprobe bin/spinprobe-small bin/papiprobes share/papiprobes/papiprobes.sbatch \
             share/papiprobes/papiprobes-healthcheck lib/papiprobes/papiprobes-offer; do
      grep -qx -- "-rwxr-xr-x /usr/$f" <<<"$files" || bad "/usr/$f is not mode 0755"
    done
    awk '$2 ~ /^\/usr\/(share|lib\/papiprobes|lib\/systemd)\// &&
         $2 !~ /^\/usr\/(share\/papiprobes\/papiprobes[.-](sbatch|healthcheck)|lib\/papiprobes\/papiprobes-offer)$/ &&
         $1 != "-rw-r--r--" && $1 !~ /^l/' <<<"$files" | grep . && bad "data files or libraries that are not mode 0644"
    listing=$(dpkg-deb -c "$deb")
    grep -q ' \./usr/share/man/man1/spinprobe-small\.1\.gz -> spinprobe\.1\.gz$' <<<"$listing" ||
      bad "spinprobe-small's page is not a link to spinprobe's"

    # Contents: pages and changelog as gzip -9n makes them, of the sources.
    dpkg-deb -x "$deb" "$tmp/root"
    grep -qxF 'local prefix = [==[/usr]==]' "$tmp/root/usr/share/papiprobes/modulefiles/papiprobes/$version.lua" ||
      bad "the packaged modulefile does not name the prefix /usr"
    for gz in "$tmp"/root/usr/share/man/man*/*.gz; do
      gzipped "$gz" <(page "$(basename "$gz" .gz)")
    done
    gzipped "$tmp/root/usr/share/doc/papiprobes/changelog.gz" "$src/packaging/changelog"
    version=$(dpkg-deb -f "$deb" Version)
    zcat "$tmp/root/usr/share/doc/papiprobes/changelog.gz" | sed -n 1p | grep -q "^papiprobes ($version) " ||
      bad "the changelog's latest entry is not version $version"
    head -1 "$tmp/root/usr/share/doc/papiprobes/copyright" |
      grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      bad "copyright is not in the machine-readable format"
    grep -q '^#' "$tmp/root/usr/share/lintian/overrides/papiprobes" || bad "the lintian override says not why"

    # ELF files: stripped, each with its debug information in the -dbgsym
    # package under its build ID; the search path kept where it is required.
    [ -n "${ddeb:-}" ] && dpkg-deb -x "$ddeb" "$tmp/dbg"
    for elf in "$tmp"/root/usr/bin/* "$tmp"/root/usr/lib/papiprobes/*.so "$tmp"/root/usr/lib/papiprobes/papiprobes-offer; do
      [ -e "$elf" ] || continue
      name=${elf#"$tmp"/root}
      # (Whole outputs are read first: grep -q stopping early would fail the pipe.)
      sections=$(readelf -S "$elf")
      grep -Eq ' \.(symtab|debug_info) ' <<<"$sections" && bad "$name is not stripped"
      id=$(readelf -n "$elf" | awk '/Build ID/ { print $3 }')
      sections=$(readelf -S "$tmp/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null || true)
      [ -n "$id" ] && grep -q ' \.debug_info ' <<<"$sections" ||
        bad "$name has no debug information in the -dbgsym package"
    done
    for prog in "${runpath_programs[@]}"; do
      readelf -d "$tmp/root/usr/bin/$prog" | grep -q 'RUNPATH.*\[/usr/local/lib\]' ||
        bad "packaged $prog lost its run-time search path /usr/local/lib"
    done
    # A private library needs no ldconfig run at install or removal; the
    # units are installed, never enabled or started, and their scripts are
    # debhelper's for such units, with no ldconfig in them.
    dpkg-deb -e "$deb" "$tmp/control"
    for script in postinst prerm postrm; do
      cmp -s "$tmp/control/$script" "$src/packaging/deb/$script" || bad "the package's $script is not packaging/deb/$script"
      [ "$(stat -c %a "$tmp/control/$script")" = 755 ] || bad "the package's $script is not mode 0755"
    done
    [ ! -e "$tmp/control/preinst" ] || bad "package has a preinst"
    grep -l ldconfig "$tmp/control/"* && bad "a maintainer script runs ldconfig"
    # The package installed, its timer enabled as the README has it, then
    # removed and purged by the real dpkg, in a mount namespace of its own.
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --mount --propagation private true 2>/dev/null; then
      mkdir "$tmp/purge"
      unshare --mount --propagation private bash "$0" "$src" "$build" purge "$deb" "$tmp/purge" ||
        bad "the package's install, removal and purge"
    else
      echo "SKIP: the purge needs root and a private mount namespace"
    fi
    grep -q '^ExecStart=/usr/bin/papiprobes run ' "$tmp/root/usr/lib/systemd/system/papiprobes-metrics.service" ||
      bad "the packaged service does not run /usr/bin/papiprobes"
    if [ -n "${ddeb:-}" ]; then
      dpkg-deb -e "$ddeb" "$tmp/dbgcontrol"
      grep -v '^[0-9a-f]\{32\}  usr/lib/debug/' "$tmp/dbgcontrol/md5sums" &&
        bad "the -dbgsym package's md5sums name files outside the package"
      (cd "$tmp/dbg" && md5sum --quiet -c "$tmp/dbgcontrol/md5sums") || bad "the -dbgsym package's md5sums are wrong"
    fi

    # Control fields.
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    grep -Eq '(^|, )libpapi[^,]*' <<<"$depends" || bad "package does not depend on the PAPI runtime"
    grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || bad "package does not depend on libc6"
    [ "$(dpkg-deb -f "$deb" Recommends)" = valgrind ] || bad "package does not recommend valgrind"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || bad "package has no maintainer"
    [ "$(dpkg-deb -f "$deb" Package)" = papiprobes ] || bad "package is not named papiprobes"
    dpkg-deb -f "$deb" Description | sed -n 2p | grep -q . || bad "package has no long description"
    ;;
  purge)
    # (From the package check, in a mount namespace of its own.) Private
    # layers over /usr, /etc and /var take what dpkg and the scripts
    # change; without the service manager's folder systemctl works on files
    # and asks no running systemd.
    deb=$4 base=$5
    # shellcheck source=SCRIPTDIR/../support/overlay.sh
    . "$(dirname "$0")/../support/overlay.sh"
    overlay "$base" /usr /etc /var || { echo "SKIP: no private layers over /usr, /etc and /var here"; exit 0; }
    [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd
    [ ! -d /run/lock ] || mount -t tmpfs tmpfs /run/lock
    link=/etc/systemd/system/timers.target.wants/papiprobes-metrics.timer
    mask=/etc/systemd/system/papiprobes-metrics.timer
    dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg -i failed"; }
    [ ! -e "$link" ] || bad "installing the package enabled the timer"
    systemctl enable papiprobes-metrics.timer >"$tmp/enable.log" 2>&1 || bad "systemctl enable: $(cat "$tmp/enable.log")"
    [ -L "$link" ] || bad "systemctl enable made no $link"
    # Removal where systemd runs: the timer and its service are stopped
    # (a systemctl of the test's own says what it was asked).
    mkdir -p /run/systemd/system "$tmp/bin"
    # A machine's policy-rc.d (a container's) may forbid every action; the
    # private layer's goes.
    rm -f /usr/sbin/policy-rc.d
    # shellcheck disable=SC2016 # the stand-in's own expansions
    printf '#!/bin/sh
echo "systemctl $*" >>"%s"
' "$tmp/systemctl.log" >"$tmp/bin/systemctl"
    chmod 755 "$tmp/bin/systemctl"
    PATH=$tmp/bin:$PATH dpkg -r papiprobes >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg -r failed"; }
    grep -q "stop .*papiprobes-metrics.timer papiprobes-metrics.service" "$tmp/systemctl.log" ||
      bad "removal did not stop the units: $(cat "$tmp/systemctl.log" 2>/dev/null)"
    grep -q "daemon-reload" "$tmp/systemctl.log" || bad "removal did not reload systemd"
    [ -L "$mask" ] && [ "$(readlink "$mask")" = /dev/null ] || bad "removal did not mask the timer"
    PATH=$tmp/bin:$PATH dpkg --purge papiprobes >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg --purge failed"; }
    left=$(find /etc/systemd /var/lib/systemd -name '*papiprobes*' 2>/dev/null)
    [ -z "$left" ] || bad "purge leaves: $left"
    ;;
  rpm)
    if ! command -v dpkg-deb >/dev/null; then
      echo "SKIP: dpkg-deb is not installed; there is no Debian package to compare the RPM with."
      exit 0
    fi
    command -v rpmbuild >/dev/null || { echo "FAIL: rpmbuild is not installed (./scripts/deps.sh test)"; exit 1; }
    makepackages "DEB;RPM"
    deb=$(ls "$tmp"/out/*.deb)
    rpm=$(ls "$tmp"/out/*.rpm)
    q() { rpm -qp "$@" "$rpm" 2>/dev/null; }

    # Requirements found by rpmbuild: PAPI by soname, valgrind only suggested.
    requires=$(q --requires)
    grep -Eq '^libpapi\.so\.[0-9][0-9.]*\(\)\(64bit\)$' <<<"$requires" ||
      bad "the RPM does not require libpapi.so.N()(64bit): $requires"
    grep -q valgrind <<<"$requires" && bad "the RPM requires valgrind instead of suggesting it"
    [ "$(q --suggests)" = valgrind ] || bad "the RPM does not suggest valgrind: $(q --suggests)"
    q --provides | grep '\.so' && bad "the RPM provides a private library"
    # The timer's scriptlets, as %systemd_post, %systemd_preun and
    # %systemd_postun have them.
    scripts=$(q --scripts)
    for part in "postinstall scriptlet" "preset papiprobes-metrics.timer" "preuninstall scriptlet" \
      "disable --now papiprobes-metrics.timer" "postuninstall scriptlet" "daemon-reload"; do
      grep -qF -- "$part" <<<"$scripts" || bad "the RPM's scriptlets lack $part: $scripts"
    done

    # Header: the Debian package's summary and description, the copyright's license.
    [ "$(q --qf '%{SUMMARY}')" = "$(dpkg-deb -f "$deb" Description | head -1)" ] ||
      bad "the RPM's summary is not the package's: $(q --qf '%{SUMMARY}')"
    [ "$(q --qf '%{DESCRIPTION}')" = "$(dpkg-deb -f "$deb" Description | sed '1d; s/^ //; s/^\.$//')" ] ||
      bad "the RPM's description is not the package's"
    [ "$(q --qf '%{LICENSE}')" = "$(copyright_license)" ] ||
      bad "the RPM's license $(q --qf '%{LICENSE}') is not the copyright's $(copyright_license)"
    [ "$(q -L)" = /usr/share/doc/papiprobes/copyright ] || bad "the RPM does not mark the copyright as its license"
    case "$(q --qf '%{GROUP}')" in ''|unknown|Unspecified) bad "the RPM has no group" ;; esac
    [ -n "$(q --qf '%{URL}')" ] && [ "$(q --qf '%{URL}')" != '(none)' ] || bad "the RPM has no URL"

    # The same files as the Debian package, with the same modes (the links
    # rpmbuild adds under /usr/lib/.build-id aside), stripped as there.
    rpmfiles=$(q --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' | awk '$1 !~ /^d/ && $2 !~ /^\/usr\/lib\/\.build-id\//' | sort)
    [ "$rpmfiles" = "$(debfiles "$deb")" ] ||
      bad "the RPM's files differ from the Debian package's:"$'\n'"$(diff <(debfiles "$deb") - <<<"$rpmfiles")"
    q --fileclass | grep 'ELF' | grep -v ', stripped' && bad "the RPM holds ELF files that are not stripped"
    ;;
  modulefile)
    # A real Lmod, as a login shell has it (Lmod's profile), loads the
    # installed modulefile: the prefix's papiprobes and its page come
    # first, the system's pages stay, and unloading takes both away.
    lmodinit=/usr/share/lmod/lmod/init/profile
    [ -f "$lmodinit" ] || { echo "FAIL: Lmod is not installed (./scripts/deps.sh test)"; exit 1; }
    cmake --install "$build" --prefix "$tmp/p" >/dev/null
    modules=$tmp/p/share/papiprobes/modulefiles
    [ -f "$modules/papiprobes/$version.lua" ] || bad "share/papiprobes/modulefiles/papiprobes/$version.lua not installed"
    # shellcheck disable=SC2016 # expanded by the shell that loads the module
    out=$(env -i HOME="$tmp" USER=root PATH=/usr/bin:/bin bash -c '
      . "$1" || exit 1
      module use "$2" && module load papiprobes || exit 1
      echo "which $(command -v papiprobes)"
      papiprobes --version
      echo "page $(man -w papiprobes)"
      echo "system $(man -w ls)"
      module whatis papiprobes 2>&1
      module help papiprobes 2>&1 | grep -F "Installed in"
      module unload papiprobes
      echo "after $(command -v papiprobes || echo none) ${MANPATH:-}"' lmod "$lmodinit" "$modules" 2>&1) ||
      bad "Lmod did not load the module: $out"
    want=(
      "which $tmp/p/bin/papiprobes"
      "papiprobes $version"
      "page $tmp/p/share/man/man1/papiprobes.1.gz"
      "system /usr/share/man/man1/ls.1.gz"
      "Installed in $tmp/p."
    )
    for line in "${want[@]}"; do
      grep -qxF -- "$line" <<<"$out" || bad "no line '$line' when the module is loaded: $out"
    done
    grep -qF "Version: $version" <<<"$out" || bad "module whatis does not give the version: $out"
    grep -qx "after none.*" <<<"$out" && ! grep -q "^after .*$tmp/p" <<<"$out" ||
      bad "unloading the module leaves papiprobes: $out"
    # PATH's order is the site's: a site folder ahead of the system's. A
    # prefix of its own comes first while loaded, and unloading gives the
    # same PATH back; a system prefix (/usr, as the package's modulefile
    # names) changes neither PATH nor MANPATH, loaded or unloaded.
    mkdir -p "$tmp/site/bin"
    DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >/dev/null
    usrmodules=$tmp/root/usr/share/papiprobes/modulefiles
    grep -qxF 'local prefix = [==[/usr]==]' "$usrmodules/papiprobes/$version.lua" ||
      bad "the modulefile installed for /usr does not name /usr"
    for case in "$modules:$tmp/p/bin:" "$usrmodules::"; do
      IFS=: read -r tree first _ <<<"$case"
      # shellcheck disable=SC2016 # expanded by the shell that loads the module
      out=$(env -i HOME="$tmp" USER=root PATH="$tmp/site/bin:/usr/bin:/bin" MANPATH=/usr/share/man bash -c '
        . "$1" || exit 1
        echo "before $PATH | $MANPATH"
        module use "$2" && module load papiprobes || exit 1
        echo "loaded $PATH | $MANPATH"
        module unload papiprobes || exit 1
        echo "after $PATH | $MANPATH"' lmod "$lmodinit" "$tree" 2>&1) || bad "Lmod did not load $tree: $out"
      before=$(sed -n 's/^before //p' <<<"$out")
      [ "${before%% |*}" = "$tmp/site/bin:/usr/bin:/bin" ] || bad "Lmod's profile changed PATH: $out"
      loaded=$before
      [ -z "$first" ] || loaded="$first:${before%% |*} | $tmp/p/share/man:${before#*| }"
      [ "$(sed -n 's/^loaded //p' <<<"$out")" = "$loaded" ] ||
        bad "loaded from $tree, PATH and MANPATH are not $loaded: $out"
      [ "$(sed -n 's/^after //p' <<<"$out")" = "$before" ] ||
        bad "unloading the module from $tree does not give PATH and MANPATH back: $out"
    done
    ;;
  completion)
    # Installed where bash-completion looks, and loaded by it on the first
    # papiprobes TAB, as a user's shell does; then what it offers, word by
    # word, against what papiprobes itself says it takes.
    cmake --install "$build" --prefix "$tmp/p" >/dev/null
    comp=$tmp/p/share/bash-completion/completions/papiprobes
    [ -f "$comp" ] || bad "no completion in share/bash-completion/completions"
    cmp -s "$comp" "$src/packaging/papiprobes.bash-completion" || bad "the installed completion is not packaging's"
    # complete WORD...: what TAB offers after the words (the last is the
    # one being completed), sorted, one line each.
    cat >"$tmp/complete.sh" <<'SH'
source /usr/share/bash-completion/bash_completion
__load_completion papiprobes || { echo "bash-completion did not load it"; exit 1; }
complete -p papiprobes
complete() {
  local f
  f=$(builtin complete -p papiprobes | sed -n 's/.*-F \([^ ]*\) papiprobes$/\1/p')
  COMP_WORDS=(papiprobes "$@")
  COMP_CWORD=$#
  COMP_LINE="papiprobes $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$f" papiprobes "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
SH
    in_shell() { XDG_DATA_DIRS="$tmp/p/share" HOME="$tmp" bash --norc --noprofile -c "source '$tmp/complete.sh' >/dev/null && $1"; }
    loaded=$(XDG_DATA_DIRS="$tmp/p/share" HOME="$tmp" bash --norc --noprofile -c "source '$tmp/complete.sh'" 2>&1)
    [ "$loaded" = "complete -F _papiprobes papiprobes" ] || bad "complete -p papiprobes: $loaded"
    # offers WORDS -- EXPECTED...
    offers() {
      local words=() want
      while [ "$1" != -- ]; do words+=("$1"); shift; done
      shift
      want=$(printf '%s\n' "$@" | sort)
      got=$(in_shell "complete $(printf "'%s' " "${words[@]}")")
      [ "$got" = "$want" ] || bad "papiprobes ${words[*]}<TAB> offers: $(echo $got), not: $(echo $want)"
    }
    offers "" -- run check calibrate merge --help -h --version -V --programs
    offers me -- merge
    offers run -f "" -- table csv json html prom
    offers run --format = "" -- table csv json html prom
    offers run --format = j -- json
    offers merge -f "" -- table csv json html
    offers run -c "" -- none each
    offers merge --group-by = "" -- cpu_model none
    offers run -n 3 spin -- spinprobe spinprobe-small
    offers check "" -- colsweep spinprobe spinprobe-small
    offers run --simulate co -- colsweep
    offers run -n "" --
    mkdir -p "$tmp/docs" && touch "$tmp/docs/n1.json" "$tmp/docs/n2.json"
    offers merge "$tmp/docs/n" -- "$tmp/docs/n1.json" "$tmp/docs/n2.json"
    offers merge -o "$tmp/docs/n1" -- "$tmp/docs/n1.json"
    # Every subcommand papiprobes --help names, as TAB offers them; every
    # option of each one's --help, and no other; the programs papiprobes
    # check names.
    commands=$("$build/papiprobes" --help | sed -n 's/^\(usage:\|      \) papiprobes \([a-z][a-z-]*\) .*/\2/p' | uniq)
    [ -n "$commands" ] || bad "papiprobes --help names no subcommand"
    got=$(in_shell "complete ''" | grep -v '^-')
    [ "$got" = "$(sort <<<"$commands")" ] ||
      bad "papiprobes <TAB> offers: $(echo $got); papiprobes --help names: $(echo $commands)"
    for command in $commands; do
      said=$("$build/papiprobes" "$command" --help | sed -n '/^Options/,/^Exit/p' |
             grep -oE '^ +(-[a-zA-Z], )?--[a-z-]+' | tr -d ',' | tr -s ' ' '\n' | grep . | sort)
      got=$(in_shell "complete $command -")
      [ "$got" = "$said" ] || bad "papiprobes $command -<TAB> offers: $(echo $got); --help says: $(echo $said)"
    done
    # check exits 1 where a program cannot count; its words are the same.
    programs=$( ("$build/papiprobes" check 2>/dev/null || true) | sed -n 's/^\([a-z-]*\): \(can\|cannot\) count.*/\1/p' | sort)
    [ -n "$programs" ] && [ "$(in_shell "complete run ''")" = "$programs" ] ||
      bad "papiprobes run <TAB> offers $(in_shell "complete run ''" | tr '\n' ' '), papiprobes check names $(echo $programs)"
    ;;
  *) echo "install.sh: unknown check $check" >&2; exit 2 ;;
esac
[ $fail -eq 0 ] && echo "ok: $check"
exit $fail
