#!/usr/bin/env bash
# Installs the Debian packages a purpose (build or test) needs and this
# machine lacks. Asks apt only when something is missing; uses sudo when
# not run as root.
set -euo pipefail

build_pkgs=(g++ cmake make pkg-config libpapi-dev nlohmann-json3-dev)
# papiprobes run --simulate runs valgrind, whose headers build its library.
build_pkgs+=(valgrind)
# Tests add GoogleTest, valgrind and gdb for the counting-window checks, and the
# tools that render manual pages and build and inspect the Debian package.
# librocm-smi-dev brings the ROCm SMI library under the name PAPI's rocm_smi
# component opens (librocm_smi64.so), as Slurm's GPU plugin does on a cluster
# node, so the real-PAPI tests see any line that component writes.
test_pkgs=("${build_pkgs[@]}" libgtest-dev valgrind gdb binutils groff-base man-db dpkg-dev file
  librocm-smi-dev)

# lintian judges the Debian package; rpm's rpmbuild makes the RPM.
test_pkgs+=(lintian rpm)

# The runner's tests compile a German locale from the locale sources.
test_pkgs+=(locales)
# The cluster test starts a private Slurm with munge; jq reads the
# documents its job leaves.
test_pkgs+=(slurm-wlm munge jq)
# The metrics test scrapes a node_exporter of its own with curl.
test_pkgs+=(prometheus-node-exporter curl)

case "${1:-build}" in
  build) want=("${build_pkgs[@]}") ;;
  test) want=("${test_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
