#!/usr/bin/env bash
# Fails when an include crosses the layers: every object of a built tree
# (build/ unless named) against the table in scripts/layers.conf, read from
# the compiler's own record of what each object included. The tests and the
# benchmark are not held to it. ctest runs it as layers.check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/scripts/check_layers.py" "${1:-$root/build}"
