#!/usr/bin/env bash
# Builds the watchdog and runs the benchmarks: the cost of waiting, the tracking records, the
# event queue, HTTPS sends, the road of a crash from the client's death to the launcher, and how
# often the exit status of a crashed client is read on Debian 12's kernel (Linux 6.1, booted
# under qemu; skipped where qemu cannot run).
# The optional argument is the waiting time in seconds of the first one (default 10). Every
# benchmark that makes the watchdog handle a crash points it at a local endpoint or passes
# --skip-analytics (tests/support/watchdog_start.h).
set -euo pipefail
cd "$(dirname "$0")/.."
# The waiting benchmark counts the start-up system calls with strace.
bash scripts/setup.sh strace
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target oak_watchdog oak_bench_wait_cost oak_bench_tracking_records \
  oak_bench_event_queue oak_bench_http_send oak_bench_crash_road \
  oak_crash_event oak_standin_client oak_bench_exit_capture
scratch=$(mktemp -d /tmp/oak-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

echo "== waiting"
build/bench/oak_bench_wait_cost build/bin/oak_watchdog "${1:-10}"
echo "== tracking records"
build/bench/oak_bench_tracking_records
echo "== event queue (files in $scratch)"
build/bench/oak_bench_event_queue "$scratch" 100
echo "== HTTPS sends"
build/bench/oak_bench_http_send 300
echo "== road of a crash"
build/bench/oak_bench_crash_road 10
echo "== exit status capture on Linux 6.1 (Debian 12's kernel under qemu, 80 rounds a scenario)"
status=0
bash tests/old_kernel/run.sh --build build --bench --rounds 80 || status=$?
((status == 0 || status == 77))
