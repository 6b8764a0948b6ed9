#!/usr/bin/env bash
# Runs recfile_pg_bench on a private PostgreSQL cluster, over its Unix
# socket and then over loopback TCP (which that cluster serves with TLS
# only): bench/pg_bench.sh BUILD_DIR [N [OUT_DIR]]. With OUT_DIR, the
# figures of both runs also go to OUT_DIR/data/postgres-{socket,tcp}.dat and,
# where gnuplot is installed, the plot to OUT_DIR/postgres.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
n=${2:-10000}
out=${3:-}
data_socket=() data_tcp=()
if [ -n "$out" ]; then
  mkdir -p "$out/data"
  out=$(cd "$out" && pwd)
  data_socket=("$out/data/postgres-socket.dat")
  data_tcp=("$out/data/postgres-tcp.dat")
fi
base=$(mktemp -d /tmp/rfbench.XXXXXX)
cluster=$root/tests/postgres/pg_cluster.sh
trap '"$cluster" stop "$base"' EXIT
"$cluster" start "$base"
echo "== Unix socket"
PGSERVICEFILE=$base/pg_service.conf PGSERVICE=recfile_test PGPASSFILE=$base/pgpass "$build/bench/recfile_pg_bench" "$n" "${data_socket[@]}"
echo "== loopback TCP, TLS"
PGSERVICEFILE=$base/pg_service.conf PGSERVICE=recfile_test PGPASSFILE=$base/pgpass PGHOST=127.0.0.1 PGSSLMODE=require \
  "$build/bench/recfile_pg_bench" "$n" "${data_tcp[@]}"
if [ -n "$out" ] && command -v gnuplot >/dev/null; then
  gnuplot -e "socket='${data_socket[0]}'; tcp='${data_tcp[0]}'; out='$out/postgres.png'" \
    "$root/bench/pg_bench.gp"
fi
