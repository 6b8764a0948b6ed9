#!/usr/bin/env bash
# Runs recfile_pg_bench on a private PostgreSQL cluster, over its Unix
# socket and then over loopback TCP (which that cluster serves with TLS
# only): bench/pg_bench.sh BUILD_DIR [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-10000}
base=$(mktemp -d /tmp/rfbench.XXXXXX)
cluster=$root/tests/postgres/pg_cluster.sh
trap '"$cluster" stop "$base"' EXIT
"$cluster" start "$base"
echo "== Unix socket"
PGSERVICEFILE=$base/pg_service.conf PGSERVICE=recfile_test "$build/bench/recfile_pg_bench" "$n"
echo "== loopback TCP, TLS"
PGSERVICEFILE=$base/pg_service.conf PGSERVICE=recfile_test PGHOST=127.0.0.1 PGSSLMODE=require \
  "$build/bench/recfile_pg_bench" "$n"
