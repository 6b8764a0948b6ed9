#!/usr/bin/env bash
# The recfile utility on server files: create, describe, stat, import,
# export, check, and compact between the server and a local file both
# ways. Runs on the tests' cluster (PGSERVICEFILE and PGSERVICE set);
# usage: cli_server.sh RECFILE DESCRIPTION.json
set -euo pipefail
recfile=$1
description=$2
work=$(mktemp -d /tmp/rfcli.XXXXXX)
trap 'rm -rf "$work"' EXIT
tag="cli_$$"
server="pg:${tag}"

fail() {
  echo "cli_server: $*" >&2
  exit 1
}

"$recfile" create "$server" "$description"
"$recfile" describe "$server" >"$work/described.json"
grep -q '"record_length": 64' "$work/described.json" || fail "describe lost the record length"
printf '%s\n' '{"Number":3,"Name":"Smith","SurName":"Ann"}' \
  '{"Number":1,"Name":"Jones","SurName":"Bob"}' \
  '{"Number":2,"Name":"Smith","SurName":"Cid"}' >"$work/in.jsonl"
"$recfile" import "$server" "$work/in.jsonl" >/dev/null
"$recfile" stat "$server" | grep -Eq '^records +3$' || fail "stat does not count 3 records"
"$recfile" export "$server" --key 0 >"$work/out.jsonl"
[ "$(head -1 "$work/out.jsonl")" = '{"Number":1,"Name":"Jones","SurName":"Bob"}' ] ||
  fail "export along key 0 does not start with the lowest number"
"$recfile" check "$server" | grep -q "consistent, 3 records" || fail "check"

# Server to server, to a local file, and back onto the server.
"$recfile" compact "$server" "${server}_copy" >/dev/null
"$recfile" compact "$server" "$work/local.dat" >/dev/null
"$recfile" compact "$work/local.dat" "${server}_back" >/dev/null
for copy in "${server}_copy" "$work/local.dat" "${server}_back"; do
  "$recfile" export "$copy" --key 0 | cmp -s - "$work/out.jsonl" || fail "$copy holds other records"
  "$recfile" check "$copy" | grep -q "consistent, 3 records" || fail "check $copy"
done
if "$recfile" compact "$work/local.dat" "${server}_back" 2>/dev/null; then
  fail "compact onto an existing server file"
fi
echo "cli_server: ok"
