#!/usr/bin/env bash
# Builds the benchmark in Release into build-bench/ and runs it.
#   scripts/bench.sh            the whole benchmark; tables and plots go to
#                               bench/results/
#   scripts/bench.sh --smoke    N = 1e3 only, one repetition, under a minute;
#                               results go to build-bench/smoke-results/ and
#                               no timing is judged (CI's smoke test); the
#                               server engine's program (bench/pg_bench.sh)
#                               runs too, at N = 200
# Any other arguments go to the benchmark program (see its --help), e.g.
#   scripts/bench.sh --with-1e7
#   scripts/bench.sh --sizes 1000,10000 --repetitions 3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
"$root/scripts/setup.sh"
# With the server engine, which the smoke run measures too.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECFILE_BUILD_TESTS=OFF \
  -DRECFILE_POSTGRES=ON -DRECFILE_WERROR="$([ "${CI:-}" = "true" ] && echo ON || echo OFF)" >/dev/null
cmake --build "$build" --target recfile_bench

out=$root/bench/results
for arg in "$@"; do
  [ "$arg" = "--smoke" ] && out=$build/smoke-results
done
work=$build/bench-work
rm -rf "$work"
"$build/bench/recfile_bench" --out "$out" --work-dir "$work" \
  --command "scripts/bench.sh${*:+ $*}" "$@"
rm -rf "$work"
echo "tables and plots: $out"
# Built only where libpq is; a build that fails fails the smoke run.
if [ "$out" = "$build/smoke-results" ] &&
  cmake --build "$build" --target help | grep -q '^recfile_pg_bench:'; then
  cmake --build "$build" --target recfile_pg_bench
  "$root/bench/pg_bench.sh" "$build" 200 "$out"
fi
