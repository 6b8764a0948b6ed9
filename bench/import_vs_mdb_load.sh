#!/usr/bin/env bash
# Times `recfile import` of N generated customer records (64 bytes, a
# unique Number key) into a default (synced) file against `mdb_load` of the
# same records (key: Number big-endian, value: the 64 record bytes) into a
# default LMDB file, side by side, REPEAT times each.
# Usage: bench/import_vs_mdb_load.sh RECFILE_BINARY [N] [REPEAT]
set -euo pipefail
recfile=${1:?usage: $0 RECFILE_BINARY [N] [REPEAT]}
n=${2:-100000}
repeat=${3:-3}
command -v mdb_load >/dev/null || { echo "mdb_load is not installed (lmdb-utils)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/customer.json" <<'JSON'
{"record_length": 64, "keys": [{"segments": [{"position": 1, "length": 4, "type": "integer"}]}],
 "fields": [{"name": "Number", "offset": 0, "length": 4, "type": "integer"},
            {"name": "Name", "offset": 4, "length": 30, "type": "zstring"},
            {"name": "City", "offset": 34, "length": 30, "type": "zstring"}]}
JSON

# The same records in both input formats.
awk -v n="$n" -v jsonl="$work/in.jsonl" -v dump="$work/in.dump" '
  function hexle(v,   s, i) { s = ""; for (i = 0; i < 4; i++) { s = s sprintf("%02x", v % 256); v = int(v / 256) } return s }
  function hexbe(v,   s, i) { s = ""; for (i = 0; i < 4; i++) { s = sprintf("%02x", v % 256) s; v = int(v / 256) } return s }
  function hextext(t, width,   s, i) { s = ""; for (i = 1; i <= length(t); i++) s = s sprintf("%02x", ord[substr(t, i, 1)]); for (; i <= width; i++) s = s "00"; return s }
  BEGIN {
    for (i = 32; i < 127; i++) ord[sprintf("%c", i)] = i
    print "VERSION=3\nformat=bytevalue\ntype=btree\nmapsize=1073741824\nHEADER=END" > dump
    for (i = 1; i <= n; i++) {
      name = "Customer " i; city = "City " (i % 977)
      printf "{\"Number\":%d,\"Name\":\"%s\",\"City\":\"%s\"}\n", i, name, city > jsonl
      printf " %s\n %s%s%s\n", hexbe(i), hexle(i), hextext(name, 30), hextext(city, 30) > dump
    }
    print "DATA=END" > dump
  }'

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

echo "records: $n"
for r in $(seq 1 "$repeat"); do
  rm -f "$work/c.dat" "$work/c.dat-lock" "$work/l.mdb" "$work/l.mdb-lock"
  "$recfile" create "$work/c.dat" "$work/customer.json" >/dev/null
  t_recfile=$(seconds "$recfile" import "$work/c.dat" "$work/in.jsonl")
  t_mdb=$(seconds mdb_load -n -f "$work/in.dump" "$work/l.mdb")
  awk -v r="$r" -v a="$t_recfile" -v b="$t_mdb" \
    'BEGIN { printf "run %d: recfile import %.3f s   mdb_load %.3f s   ratio %.2f\n", r, a, b, a / b }'
done
printf "file sizes: recfile %s bytes, mdb_load %s bytes\n" "$(stat -c %s "$work/c.dat")" \
  "$(stat -c %s "$work/l.mdb")"
