#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs each for a bounded
# time: RECFILE_FUZZ_SECONDS each (60 by default, 1800 with RECFILE_SOAK=1).
# RECFILE_FUZZ_TARGETS names a subset ("fuzz_rmcall fuzz_dbfile"); under CI
# the fuzzer starts from a fixed seed (RECFILE_FUZZ_SEED, 1 by default).
#
# Each run starts from the committed seed corpus and regression inputs in
# tests/fuzz/ and works on a copy in build-fuzz/corpus/, so the repository is
# never written. A crash leaves its input in build-fuzz/artifacts/ and makes
# the script exit non-zero; commit that input to tests/fuzz/regressions/<target>/
# once the fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${RECFILE_FUZZ_SECONDS:-60}
[ "${RECFILE_SOAK:-}" = "1" ] && seconds=${RECFILE_FUZZ_SECONDS:-1800}
targets=${RECFILE_FUZZ_TARGETS:-"fuzz_rmcall fuzz_description fuzz_dbfile fuzz_open_file"}
# Every crash and every hang is a fault, in every target: a damaged page
# that sends the storage library round a loop is stopped by the engine's
# watchdog within seconds, well inside the timeout below.
"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRECFILE_SANITIZE=ON -DRECFILE_BUILD_FUZZ=ON -DRECFILE_BUILD_BENCH=OFF -DRECFILE_POSTGRES=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  >/dev/null
for target in $targets; do
  cmake --build "$build" --target "${target}_fuzzer"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in $targets; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts"
  mkdir -p "$corpus" "$artifacts"
  seeds="$root/tests/fuzz/corpus/$target"
  regressions="$root/tests/fuzz/regressions/$target"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  inputs=("$corpus")
  [ -d "$regressions" ] && inputs+=("$regressions")
  dictionary=()
  [ -f "$root/tests/fuzz/$target.dict" ] && dictionary=(-dict="$root/tests/fuzz/$target.dict")
  echo "== $target for ${seconds}s"
  log="$build/$target.log"
  binary="$build/tests/fuzz/${target}_fuzzer"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536
           -artifact_prefix="$artifacts/$target-" -print_final_stats=1)
  # CI explores from the same seed each time, so that its verdict does not
  # change from run to run of the same code; runs by hand explore afresh.
  [ "${CI:-}" = "true" ] && options+=(-seed="${RECFILE_FUZZ_SEED:-1}")
  if "$binary" "${inputs[@]}" "${dictionary[@]}" "${options[@]}" >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$log" | tr '\n' ' '
    echo
  else
    echo "$target: FAULT FOUND (log: $log)"
    grep -E "ERROR|fuzz finding|SUMMARY" "$log" | head -5 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no faults found"
