#!/usr/bin/env bash
# Coverage-guided fuzzing of every parser of outside input (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang 16 from Debian). Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Runs each target (default: all) for SECONDS (default 60) and fails on any finding. The targets
# are the *_fuzz.cpp files beside the parsers they feed; their seed corpora are in
# fuzz/corpus/<target>/, and a target with a fuzz/dict/<target>.dict gets that dictionary of
# tokens. Inputs found along the way go to build-fuzz/corpus/<target>/ (not kept).
# An input that makes a target fail is copied into fuzz/corpus/<target>/ as a regression case:
# commit it with the mend, and every later run replays it first.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

# What the project builds with, and the fuzzing toolchain besides.
bash scripts/setup.sh clang-16 libclang-rt-16-dev

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOAK_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz --target oak_fuzz_targets

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for program in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$program")"); done
fi

failed=()
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/$target
  found=build-fuzz/corpus/$target
  artifacts=build-fuzz/artifacts/$target
  mkdir -p "$seeds" "$found" "$artifacts"
  log=build-fuzz/$target.log
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" -close_fd_mask=1)
  if [[ -f fuzz/dict/$target.dict ]]; then options+=(-dict="fuzz/dict/$target.dict"); fi
  echo "== $target: ${seconds} s"
  # New inputs are written to the first folder only, so the seeds stay as they are.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/$target" "${options[@]}" "$found" "$seeds" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    echo "   ok: $execs runs, $rate per second"
  else
    failed+=("$target")
    grep -E 'ERROR|runtime error|property broken|SUMMARY' "$log" | head -5 || true
    for artifact in "$artifacts"/*; do
      [[ -f $artifact ]] || continue
      cp "$artifact" "$seeds/$(basename "$artifact")"
      echo "   kept as regression case: $seeds/$(basename "$artifact")"
      rm "$artifact"
    done
    echo "   log: $log"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "Findings in: ${failed[*]}" >&2
  exit 1
fi
echo "No findings."
