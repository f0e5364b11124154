#!/usr/bin/env bash
# Builds the programs and the runner, then runs them through it:
#   ./scripts/run.sh [papiprobes run options and programs]
# The runner pins, repeats and judges the runs, and says why counting
# failed where it did.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh build || exit 1
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null || exit 1
cmake --build build --target colsweep spinprobe spinprobe-small papiprobes -j "$(nproc)" >/dev/null || exit 1
exec build/papiprobes run "$@"
