#!/usr/bin/env bash
# A primary's machine lost. Three machines, network namespaces on a bridge
# of this test's own: a primary (pg_cluster.sh start), a synchronous
# standby streaming from it (pg_cluster.sh standby), and a client running
# synced writers (netns_worker insert, each entry read again and inserted
# once more when it is not found after a failure) that name both servers,
# one for each form a name takes: a service file (pg:), PGHOST lists
# (pg:) and a URI; one more writer makes each entry in a transaction
# across calls, and one holds a transaction open across the failover.
#
# The primary's link is taken down (its processes keep running, as on a
# machine cut off) and the standby promoted. Then: every writer carries
# on by itself within 15 s of the promotion, on the open it had; every
# entry acknowledged is on the new primary, once; the transaction held
# open answers a status and leaves nothing, and its open carries on. A
# read-only open of the standby's name reads the standby before the cut.
#
# usage: netns_failover.sh WORKER RECFILE PG_CLUSTER
# Exits 77 (skipped), saying why, when it cannot make network namespaces,
# enter them or link them here. Everything it makes (namespaces, bridge,
# clusters, files) goes when it ends, however.
set -euo pipefail
worker=$1
recfile=$2
cluster=$3

say_as=netns_failover
hosts=(pri sby cli)
# shellcheck source=netns_setup.sh
. "$(dirname "$0")/netns_setup.sh"
unset PGOPTIONS PGCONNECT_TIMEOUT PGSERVICE PGSERVICEFILE PGHOST PGHOSTADDR PGPORT PGSSLMODE \
  PGDATABASE PGUSER PGTARGETSESSIONATTRS

net=10.214.$((tag % 250 + 1))
ip_of() {
  case $1 in
    pri) echo "$net.1" ;;
    sby) echo "$net.2" ;;
    cli) echo "$net.11" ;;
  esac
}
bases=("$work/sby" "$work/pri")

# --- the machines -------------------------------------------------------
probe_machines
make_machines
pri_ip=$(ip_of pri)
sby_ip=$(ip_of sby)

on pri env RECFILE_PG_LISTEN="$pri_ip" RECFILE_PG_CLIENTS="$net.0/24" "$cluster" start "$work/pri" ||
  fail "the primary did not start"
port=$(cat "$work/pri/port")
on sby env RECFILE_PG_LISTEN="$sby_ip" RECFILE_PG_CLIENTS="$net.0/24" \
  "$cluster" standby "$work/sby" "$work/pri" || fail "the standby did not start"
# Synchronous: a commit is acknowledged once the standby has it on disk.
"$cluster" psql "$work/pri" -c "ALTER SYSTEM SET synchronous_standby_names = 'standby'" \
  -c "SELECT pg_reload_conf()" >/dev/null
synced() { [ "$("$cluster" psql "$work/pri" -Atc "SELECT sync_state FROM pg_stat_replication")" = sync ]; }
await 30 synced || fail "the standby never became synchronous"
say "primary $pri_ip:$port, synchronous standby $sby_ip:$port, client $(ip_of cli)"

export PGPASSFILE=$work/pri/pgpass
services=$work/clients.conf
cat >"$services" <<CONF
[both]
host=$pri_ip,$sby_ip
port=$port
dbname=postgres
user=recfile
sslmode=require
target_session_attrs=read-write
[standby]
host=$sby_ip
port=$port
dbname=postgres
user=recfile
sslmode=require
target_session_attrs=standby
CONF
uri="postgresql://recfile@$pri_ip:$port,$sby_ip:$port/postgres?sslmode=require&target_session_attrs=read-write&file=entries"
# The environments of the two pg: forms.
by_service() { echo env PGSERVICEFILE="$services" PGSERVICE="$1"; }
by_pghost=(env PGHOST="$pri_ip,$sby_ip" PGPORT="$port" PGDATABASE=postgres PGUSER=recfile
  PGSSLMODE=require PGTARGETSESSIONATTRS=read-write)

entries_layout "$work/entries.json"
on cli "$recfile" create "$uri" "$work/entries.json" >/dev/null
# The held transaction's file: a transaction holds the files it changes.
held_uri=${uri/file=entries/file=held}
on cli "$recfile" create "$held_uri" "$work/entries.json" >/dev/null

# --- writers ------------------------------------------------------------
stop=$work/stop
writer() {
  local name=$1
  shift
  on cli "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  writer_pids+=("$!:$name")
}
writer_pids=()
writer service $(by_service both) "$worker" insert pg:entries 100000 100000 20 "$stop" 1
writer pghost "${by_pghost[@]}" "$worker" insert pg:entries 200000 100000 20 "$stop" 1
writer uri "$worker" insert "$uri" 300000 100000 20 "$stop" 1
writer txn "$worker" insert "$uri" 400000 100000 20 "$stop" 1 1
on cli "$worker" txhold "$held_uri" 500000 "$work/held.ready" "$work/held.go" >"$work/held.log" 2>&1 &
held_pid=$!
pids+=("$held_pid")
acked_some() {
  local name
  for name in service pghost uri txn; do grep -q '^acked' "$work/$name.log" || return 1; done
  test -e "$work/held.ready"
}
await 30 acked_some || fail "not every writer made an entry: $(tail -n 2 "$work"/*.log)"
sleep 2

# --- a read-only open of the standby's name ------------------------------
# It reads the standby (target_session_attrs=standby takes no other), which
# has every entry acknowledged once it has replayed them: an entry
# acknowledged before the read may be missing only for the moment between
# the standby's flush (which the acknowledgement waited for) and its replay.
last_acked=$(sed -n 's/^acked id=\([0-9]*\).*/\1/p' "$work/uri.log" | tail -1)
standby_has() {
  local ids
  ids=$(on cli $(by_service standby) "$worker" ids pg:entries) && grep -q "^id=$last_acked " <<<"$ids"
}
asked=$(now_ms)
await 10 standby_has || fail "the standby's open does not show entry $last_acked:" \
  "$(on cli $(by_service standby) "$worker" ids pg:entries 2>&1 | tail -3; echo "status $?")"
say "a read-only open of the standby's name shows entry $last_acked, acknowledged on the" \
  "primary, within $(($(now_ms) - asked)) ms"

# --- the primary's machine is lost, the standby promoted -----------------
cut=$(now_ms)
ip link set "$(veth_of pri)" down
# What a failover manager would take to decide.
sleep 3
on sby "$cluster" promote "$work/sby" || fail "the standby was not promoted"
promoted=$(now_ms)
touch "$work/held.go"
say "primary's link down at 0 ms, standby promoted at $((promoted - cut)) ms"

# first_after NAME T: the first acknowledgement NAME logged at or after T.
first_after() {
  awk -v t="$2" '/^acked/ {split($3, a, "="); if (a[2] >= t) {print a[2]; exit}}' "$work/$1.log"
}
carried_on() {
  local name
  for name in service pghost uri txn; do [ -n "$(first_after "$name" "$promoted")" ] || return 1; done
}
await 40 carried_on || fail "not every writer carried on: $(tail -n 3 "$work"/*.log)"
window=0
for name in service pghost uri txn; do
  at=$(first_after "$name" "$promoted")
  after=$((at - promoted))
  [ "$after" -le 15000 ] || fail "the $name writer carried on $after ms after the promotion"
  since_cut=$((at - cut))
  [ "$since_cut" -le "$window" ] || window=$since_cut
  say "$name writer: acknowledged again $after ms after the promotion ($since_cut ms after the cut);" \
    "failed calls: $(grep '^failed' "$work/$name.log" | sed 's/ start=[0-9]*//' | tr '\n' ' ')"
done
say "failover window (cut to the last writer's first acknowledgement on the new primary): $window ms"

wait "$held_pid" || fail "the held transaction's writer failed: $(cat "$work/held.log")"
sleep 2
touch "$stop"
for entry in "${writer_pids[@]}"; do
  wait "${entry%%:*}" || fail "writer ${entry#*:} failed: $(tail -3 "$work/${entry#*:}.log")"
done

# --- on the new primary -------------------------------------------------
on cli $(by_service both) "$worker" ids pg:entries >"$work/ids" || fail "cannot read the new primary"
on cli $(by_service both) "$worker" ids pg:held >"$work/held.ids" || fail "cannot read the new primary"
awk '/count=/ {split($2, c, "="); if (c[2] != 1) {print; bad = 1}} END {exit bad}' "$work/ids" >&2 ||
  fail "an entry is there more than once"
for name in service pghost uri txn; do
  missing=$(awk 'FNR == NR {split($1, i, "="); there[i[2]] = 1; next}
    /^acked|^found/ {split($2, i, "="); n++; if (!(i[2] in there)) m++}
    END {print m + 0 " of " n + 0}' "$work/ids" "$work/$name.log")
  [ "${missing%% *}" -eq 0 ] || fail "$name: $missing acknowledged entries missing on the new primary"
  say "$name: $missing acknowledged entries missing on the new primary"
done
held=$(grep '^txn' "$work/held.log")
grep -Eq '^txn (insert=0 end=0|insert=[0-9]+ aborted)$' "$work/held.log" || fail "the held transaction gave no status: $held"
grep -q '^txn insert=0 end=0' "$work/held.log" && fail "the held transaction answered 0: $held"
grep -Eq '^id=50000[01] ' "$work/held.ids" && fail "the held transaction left entries: $(cat "$work/held.ids")"
grep -q '^id=500002 count=1' "$work/held.ids" || fail "the held transaction's open did not carry on: $(cat "$work/held.log")"
say "held transaction: $held, none of it there; its open then: $(grep '^after' "$work/held.log")"
say "ok"
