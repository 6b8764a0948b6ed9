#!/usr/bin/env bash
# Runs recfile_pg_bench of two builds in turns, each run on a private
# PostgreSQL cluster of its own over the Unix socket, and prints per
# figure the median and the range (min–max) of each build's runs:
#   bench/pg_compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS [N [OUT_DIR]]]
# ROUNDS (default 5) runs of each build, alternating which goes first;
# N records (default 10000). With OUT_DIR, every run's figures go to
# OUT_DIR/data/pg-compare-{before,after}-R.txt and the table to
# OUT_DIR/pg-compare.md. Both builds should hold the same benchmark
# program (bench/pg_bench.cpp), so that only the engine differs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$1
after=$2
rounds=${3:-5}
n=${4:-10000}
out=${5:-}
cluster=$root/tests/postgres/pg_cluster.sh
work=$(mktemp -d /tmp/rfcompare.XXXXXX)
base=$(mktemp -d /tmp/rfbench.XXXXXX)
trap '"$cluster" stop "$base" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

run() { # run LABEL BUILD ROUND
  "$cluster" start "$base"
  PGSERVICEFILE=$base/pg_service.conf PGSERVICE=recfile_test PGPASSFILE=$base/pgpass \
    "$2/bench/recfile_pg_bench" "$n" /dev/null "$work/$1-$3.txt" >"$work/$1-$3.log" 2>&1 ||
    { cat "$work/$1-$3.log" >&2; exit 1; }
  "$cluster" stop "$base"
  echo "round $3: $1 done (load $(cut -d' ' -f1 /proc/loadavg))" >&2
}

for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    run before "$before" "$r"
    run after "$after" "$r"
  else
    run after "$after" "$r"
    run before "$before" "$r"
  fi
done

# Every figure's runs in order, then per figure: median (min–max) of each
# build, and the median of after over the median of before.
table=$work/table.md
{
  echo "N = $n, $rounds runs of each build in turns, median (min–max); before: $before, after: $after"
  echo
  echo "| figure | before | after | after / before |"
  echo "|---|---|---|---|"
  for label in before after; do
    for f in "$work/$label"-*.txt; do sed "s/^/$label /" "$f"; done
  done | sort -k1,1 -k2,2 -k3,3g | awk '
    function flush() {
      if (key == "") return
      m = (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
      med[build, key] = m; lo[build, key] = v[1]; hi[build, key] = v[c]
      keys[key] = 1
    }
    function show(x) { return (x >= 100) ? sprintf("%.0f", x) : sprintf("%.2f", x) }
    { if ($1 != build || $2 != key) { flush(); build = $1; key = $2; c = 0 } v[++c] = $3 }
    END {
      flush()
      for (k in keys) {
        b = med["before", k]; a = med["after", k]
        printf "| %s | %s (%s–%s) | %s (%s–%s) | %.2f |\n", k, show(b), show(lo["before", k]),
          show(hi["before", k]), show(a), show(lo["after", k]), show(hi["after", k]),
          (b != 0 ? a / b : 0)
      }
    }' | sort
} >"$table"
cat "$table"
if [ -n "$out" ]; then
  mkdir -p "$out/data"
  cp "$table" "$out/pg-compare.md"
  for f in "$work"/*.txt; do cp "$f" "$out/data/pg-compare-$(basename "$f")"; done
fi
