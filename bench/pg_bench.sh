#!/usr/bin/env bash
# Runs recfile_pg_bench on a private PostgreSQL cluster over its Unix
# socket: bench/pg_bench.sh BUILD_DIR [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-10000}
base=$(mktemp -d /tmp/rfbench.XXXXXX)
cluster=$root/tests/postgres/pg_cluster.sh
trap '"$cluster" stop "$base"' EXIT
"$cluster" start "$base"
PGSERVICEFILE=$base/pg_service.conf PGSERVICE=recfile_test "$build/bench/recfile_pg_bench" "$n"
