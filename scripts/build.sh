#!/usr/bin/env bash
# Configures and builds recfile into build/ (or $BUILD_DIR).
# Extra arguments go to cmake's configure step. RECFILE_SETUP names the
# set-up profile whose packages the build needs (see setup.sh; default all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" "${RECFILE_SETUP:-all}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DRECFILE_WERROR="$werror" "$@" >/dev/null
cmake --build "$build"
