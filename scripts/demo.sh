#!/usr/bin/env bash
# Builds the library, the utility and the demonstration (no tests, no
# benchmark) into build-demo/, creates customer.dat from demo/customer.json
# when it is missing, and runs the customer demonstration in
# build-demo/demo-run/. It needs only the set-up profile "demo".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-demo
RECFILE_SETUP=demo BUILD_DIR="$build" "$root/scripts/build.sh" \
  -DRECFILE_BUILD_TESTS=OFF -DRECFILE_BUILD_BENCH=OFF
run=$build/demo-run
mkdir -p "$run"
cd "$run"
if [ ! -e customer.dat ]; then
  "$build/tools/recfile" create customer.dat "$root/demo/customer.json"
fi
"$build/demo/customer_demo"
