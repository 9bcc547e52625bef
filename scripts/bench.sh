#!/usr/bin/env bash
# Builds the watchdog and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target oak_watchdog oak_bench_wait_cost
build/bench/oak_bench_wait_cost build/watchdog/oak_watchdog "${1:-10}"
