#!/usr/bin/env bash
# Builds recfile into build/ and runs the whole test suite, the server
# engine's tests included (the engine is built for them; later arguments
# may turn it off again with -DRECFILE_POSTGRES=OFF).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/scripts/build.sh" -DRECFILE_POSTGRES=ON "$@"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
