#!/usr/bin/env bash
# The parsers merge could read its documents with, on the first N of the
# documents a list names (default 1000; those of ./scripts/mergebench.sh,
# with KEEP=1, are realistic ones): MB/s of one thread each, the documents
# in memory, so the disk is no part of it. Built as the runner is, and
# again for this machine's CPU (-march=native), which On-Demand's kernel
# is chosen by. A benchmark, not a test: the figures depend on the machine
# and its load.
#
#   ./scripts/parsebench.sh LIST [N]
set -euo pipefail
cd "$(dirname "$0")/.."
list=${1:?usage: $0 LIST [N]}
n=${2:-1000}
mkdir -p build
head -n "$n" "$list" >build/parsebench.list
g++ -std=c++17 -O2 -Wall -Wextra -o build/parsebench scripts/parsebench.cpp -lsimdjson
g++ -std=c++17 -O2 -march=native -Wall -Wextra -o build/parsebench-native scripts/parsebench.cpp -lsimdjson
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "built as the runner is:"
build/parsebench build/parsebench.list
echo "built with -march=native:"
build/parsebench-native build/parsebench.list
