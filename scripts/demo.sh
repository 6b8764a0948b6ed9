#!/usr/bin/env bash
# Builds recfile into build/, creates customer.dat from demo/customer.json when
# it is missing, and runs the customer demonstration in build/demo-run/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
BUILD_DIR="$build" "$root/scripts/build.sh"
run=$build/demo-run
mkdir -p "$run"
cd "$run"
if [ ! -e customer.dat ]; then
  "$build/tools/recfile" create customer.dat "$root/demo/customer.json"
fi
"$build/demo/customer_demo"
