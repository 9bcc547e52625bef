#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite twice: a normal build (build/) and
# one with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/). The tracking and core
# test programs of the normal build run once more under valgrind's memory checker, and every
# fuzz target runs for a few seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"
# Why the old-kernel test was skipped, if it was (ctest shows no output of a skipped test).
if [[ -f build/old_kernel/skipped.txt ]]; then
  echo "OldKernel.WatchScenarios: $(cat build/old_kernel/skipped.txt)"
fi

# Any memory error or definite leak fails the run. The programs that watch process exits stay
# out: Debian 12's valgrind does not know pidfd_open. Both run at once: most of their time is
# spent waiting on sockets and timers.
valgrind_programs=(build/tracking/oak_tracking_tests build/core/oak_core_tests)
valgrind_runs=()
for program in "${valgrind_programs[@]}"; do
  valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite "$program" --gtest_brief=1 >"$program.valgrind.log" 2>&1 &
  valgrind_runs+=($!)
done
valgrind_failed=0
for i in "${!valgrind_programs[@]}"; do
  if wait "${valgrind_runs[$i]}"; then
    echo "valgrind: ${valgrind_programs[$i]}: no errors"
  else
    cat "${valgrind_programs[$i]}.valgrind.log"
    echo "valgrind: ${valgrind_programs[$i]}: FAILED" >&2
    valgrind_failed=1
  fi
done
((valgrind_failed == 0))

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOAK_SANITIZE=ON
cmake --build build-asan
# Leaks inside the system's own libraries are listed apart (tests/lsan_suppressions.txt).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan_suppressions.txt:print_suppressions=0" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

bash scripts/fuzz.sh 10
