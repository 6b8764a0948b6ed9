#!/usr/bin/env bash
# The recfile utility on server files: create, describe, stat, import,
# export, check, compact between the server and a local file both ways,
# and all of them through a link that stands for a server file. Runs on the tests' cluster (PGSERVICEFILE and PGSERVICE set);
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
# A link stands for the server file: every command through the local name
# reaches it, and a create through a link makes the server file.
link="$work/customer.dat"
"$recfile" link "$link" "$server"
"$recfile" stat "$link" >"$work/stat.txt"
grep -Eq "^server file +${server}\$" "$work/stat.txt" || fail "stat does not name the server file"
grep -Eq '^records +3$' "$work/stat.txt" || fail "stat through the link does not count 3 records"
"$recfile" describe "$link" 2>"$work/describe.err" | cmp -s - "$work/described.json" ||
  fail "describe through the link differs"
grep -q "stands for the server file ${server}" "$work/describe.err" ||
  fail "describe does not name the server file"
"$recfile" export "$link" --key 0 | cmp -s - "$work/out.jsonl" || fail "export through the link"
"$recfile" check "$link" 2>"$work/check.err" | grep -q "consistent, 3 records" ||
  fail "check through the link"
grep -qF "stands for the server file ${server}" "$work/check.err" ||
  fail "check does not name the server file"
"$recfile" compact "$link" "$work/from_link.dat" >/dev/null
"$recfile" export "$work/from_link.dat" --key 0 | cmp -s - "$work/out.jsonl" ||
  fail "compact through the link"
made="$work/made.dat"
"$recfile" link "$made" "${server}_linked"
"$recfile" create "$made" "$description"
"$recfile" import "$made" "$work/in.jsonl" >/dev/null
"$recfile" stat "${server}_linked" | grep -Eq '^records +3$' ||
  fail "create and import through a link did not reach the server file"
[ ! -e "$made-lock" ] || fail "a link got a lock file beside it"
[ "$(head -1 "$made")" = "recfile-link 1" ] || fail "create through a link replaced the link"
# A failure through a link says which server file failed.
"$recfile" link "$work/gone.dat" "${server}_never_made"
if "$recfile" stat "$work/gone.dat" 2>"$work/gone.err"; then fail "stat of a missing server file"; fi
grep -q "status 12 .*stands for the server file ${server}_never_made" "$work/gone.err" ||
  fail "a failure through a link does not name the server file: $(cat "$work/gone.err")"
# grant gives a role exactly the rights to read or to write, or none, here
# and through a link; an unknown role and a local file are refused.
sql() { "$RECFILE_PG_CLUSTER" psql "$RECFILE_PG_BASE" -At -c "$1"; }
role="rf_cli_$$"
sql "CREATE ROLE $role" >/dev/null
rights() {
  sql "SELECT has_table_privilege('$role', 'recfile.$tag', 'SELECT'),
              has_table_privilege('$role', 'recfile.$tag', 'INSERT')"
}
"$recfile" grant "$server" "$role" read || fail "grant read"
[ "$(rights)" = "t|f" ] || fail "grant read gave $(rights)"
"$recfile" grant "$link" "$role" write || fail "grant write through the link"
[ "$(rights)" = "t|t" ] || fail "grant write gave $(rights)"
"$recfile" grant "$server" "$role" none || fail "grant none"
[ "$(rights)" = "f|f" ] || fail "grant none left $(rights)"
if "$recfile" grant "$server" "rf_no_such_$$" read 2>"$work/grant.err"; then
  fail "grant to an unknown role"
fi
grep -q "no such role" "$work/grant.err" || fail "grant to an unknown role: $(cat "$work/grant.err")"
if "$recfile" grant "$work/local.dat" "$role" read 2>/dev/null; then fail "grant on a local file"; fi
echo "cli_server: ok"
