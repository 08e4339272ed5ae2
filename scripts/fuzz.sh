#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, ASan and UBSan in
# build-fuzz/, then runs each for a fixed time and prints its executions.
#
#   scripts/fuzz.sh            20 seconds per target (CI runs 15)
#   scripts/fuzz.sh 600        ten minutes per target
#   FUZZ_TARGETS="pin_body_fuzz" scripts/fuzz.sh 60    only the targets named
#
# Seeds are read from fuzz/corpus/<target>/ (never written); the inputs a run
# finds go to build-fuzz/corpus/<target>/ and are reused by the next run. A
# target that crashes, trips a sanitizer or breaks its invariant stops the
# script with its log; the input is saved as build-fuzz/crash-<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
scripts/setup.sh --no-build

jobs=$(nproc)
((jobs > 4)) && jobs=4
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DBUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(${FUZZ_TARGETS:-$(ls fuzz/corpus)})
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"

# The targets keep their data homes in the temporary folder; on a memory
# file system SQLite's syncs cost nothing, which multiplies executions.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Runs one target; its summary line goes to build-fuzz/<target>.summary.
run_target() {
  local target=$1 work="build-fuzz/corpus/$1" log="build-fuzz/$1.log"
  mkdir -p "$work"
  rm -f "build-fuzz/$target.summary"
  if ! "build-fuzz/bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/crash-$target-" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s" >"build-fuzz/$target.summary"
}

# As many targets at a time as there are cores, at most two: each target is
# one process on one core.
parallel=$(nproc)
((parallel > 2)) && parallel=2
failed=()
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  pids=()
  for target in "${batch[@]}"; do
    run_target "$target" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    target=${batch[j]}
    if wait "${pids[j]}"; then
      cat "build-fuzz/$target.summary"
    else
      tail -n 60 "build-fuzz/$target.log" >&2
      echo "fuzz: $target failed (log: build-fuzz/$target.log)" >&2
      failed+=("$target")
    fi
  done
done
((${#failed[@]} == 0))
