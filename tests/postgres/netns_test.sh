#!/usr/bin/env bash
# Several machines on one server file. Each machine is a network namespace
# on a bridge of this test's own: one runs a private cluster
# (pg_cluster.sh, listening on its bridge address alone), three run
# applications, several processes each (netns_worker), which reach the
# server over TCP with TLS and a password, as other machines would.
#
#   1. Increments of a few counters from every machine: conflicts between
#      them answer 69, and the counters add up to the increments
#      acknowledged; the file checks consistent.
#   2. An exclusive open on one machine keeps the others' opens out (74),
#      and an open elsewhere keeps an exclusive open out.
#   3. A partition: nftables in one client machine drops its traffic with
#      the server while its workers run. Their calls answer a status within
#      the engine's deadlines, the other machines go on, and once the
#      rules go the same opens carry on by themselves. Nothing
#      acknowledged is lost.
#   4. Definite answers, in the same partition: inserts of numbered entries
#      from c3 (one writer that takes a failure as it is, one that reads
#      the entry again and inserts it once more when it is not there) and
#      from c1. An insert answered 0 is there once; one that failed and
#      was sent after the link went is not there when the link has been
#      back for 60 s, nor is anything else that was not there once the
#      writers carried on; the writer that reads and retries has every
#      entry once.
#
# usage: netns_test.sh WORKER RECFILE PG_CLUSTER
# Exits 77 (skipped), saying why, when it cannot make network namespaces,
# enter them, link them or give them firewall rules here. Everything it
# makes (namespaces, bridge, cluster, files) goes when it ends, however.
set -euo pipefail
worker=$1
recfile=$2
cluster=$3

say_as=netns_test
hosts=(srv c1 c2 c3)
# shellcheck source=netns_setup.sh
. "$(dirname "$0")/netns_setup.sh"
command -v nft >/dev/null || skip "nft (nftables) is not installed"

# The engine's own deadlines are what the partition shows: none of libpq's
# variables may change them, nor point the workers anywhere else.
unset PGOPTIONS PGCONNECT_TIMEOUT PGSERVICE PGSERVICEFILE PGHOST PGHOSTADDR PGPORT PGSSLMODE

net=10.213.$((tag % 250 + 1))
server_ip=$net.1
ip_of() {
  case $1 in
    srv) echo "$server_ip" ;;
    c*) echo "$net.1${1#c}" ;;
  esac
}
base=$work/pg
bases=("$base")

# --- the machines -------------------------------------------------------
# The partition needs nftables in the kernel too.
probe_machines "nftables cannot make rules" nft add table inet "rfprobe$tag"
make_machines

on srv env RECFILE_PG_LISTEN="$server_ip" RECFILE_PG_CLIENTS="$net.0/24" \
  "$cluster" start "$base" || fail "the cluster did not start in the server's namespace"
port=$(cat "$base/port")
export PGPASSFILE=$base/pgpass
file="postgresql://recfile@$server_ip:$port/postgres?file=counters&sslmode=require"

reaches() { on "$1" bash -c "exec 3<>/dev/tcp/$server_ip/$port" 2>/dev/null; }
for host in c1 c2 c3; do
  await 20 reaches "$host" || fail "$host does not reach the server at $server_ip:$port"
done
say "server $server_ip:$port in $(ns_of srv); clients ${net}.11-13 on bridge $bridge"

# --- the counter file ---------------------------------------------------
counters=3
cat >"$work/counters.json" <<'JSON'
{"record_length": 16, "keys": [
  {"segments": [{"position": 1, "length": 4, "type": "integer"}]}],
 "fields": [{"name": "Number", "offset": 0, "length": 4, "type": "integer"},
            {"name": "Count", "offset": 8, "length": 8, "type": "integer"}]}
JSON
for id in $(seq 1 $counters); do echo "{\"Number\":$id,\"Count\":0}"; done >"$work/counters.jsonl"
on c1 "$recfile" create "$file" "$work/counters.json" >/dev/null
on c2 "$recfile" import "$file" "$work/counters.jsonl" >/dev/null

# Entries (4.).
entries="postgresql://recfile@$server_ip:$port/postgres?file=entries&sslmode=require"
entries_layout "$work/entries.json"
on c1 "$recfile" create "$entries" "$work/entries.json" >/dev/null

# --- workers --------------------------------------------------------------
# start_workers PHASE COUNT SECONDS PAUSE_MS: three workers on every
# client.
start_workers() {
  local phase=$1 count=$2 seconds=$3 pause=$4 host p
  phase_pids=()
  for host in c1 c2 c3; do
    for p in 1 2 3; do
      on "$host" "$worker" increment "$file" $counters "$count" "$seconds" "$pause" "$work/$phase.stop" \
        "$work/$phase.$host.$p.progress" >"$work/$phase.$host.$p.log" 2>&1 &
      pids+=($!)
      phase_pids+=("$!:$host.$p")
    done
  done
}

# wait_workers PHASE SECONDS: every worker of the phase ends within
# SECONDS, with status 0 and its summary.
wait_workers() {
  local phase=$1 deadline=$((SECONDS + $2)) entry pid name status
  for entry in "${phase_pids[@]}"; do
    pid=${entry%%:*}
    name=${entry#*:}
    while kill -0 "$pid" 2>/dev/null; do
      [ "$SECONDS" -lt "$deadline" ] || fail "$phase: worker $name still runs after $2 s"
      sleep 0.2
    done
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "$phase: worker $name ended with $status: $(tail -3 "$work/$phase.$name.log")"
    grep -q '^done ' "$work/$phase.$name.log" || fail "$phase: worker $name left no summary"
  done
}

# total FIELD LOG...: the sum of FIELD over the summaries in LOG...
total() {
  local field=$1
  shift
  cat "$@" | sed -n "s/^done .*\b$field=\([0-9]*\).*/\1/p" | awk '{s += $1} END {print s + 0}'
}
longest() {
  local field=$1
  shift
  cat "$@" | sed -n "s/^done .*\b$field=\([0-9]*\).*/\1/p" | sort -n | tail -1
}
progress() {
  local host=$1 p sum=0
  for p in 1 2 3; do sum=$((sum + $(cat "$work/$phase.$host.$p.progress" 2>/dev/null || echo 0))); done
  echo "$sum"
}

counter_sum() {
  local out
  out=$(on c1 "$worker" sum "$file" $counters) || fail "cannot read the counters"
  echo "${out#sum=}"
}

check_file() {
  local out
  out=$(on c2 "$recfile" check "$file" 2>&1) || fail "recfile check: $out"
  echo "$out" | grep -q "consistent, $counters records" || fail "recfile check: $out"
}

# --- 1. conflicts across machines, no update lost -----------------------
phase=p1
start_workers p1 100 60 0
wait_workers p1 90
p1_acked=$(total acked "$work"/p1.*.log)
p1_conflicts=$(total conflicts "$work"/p1.*.log)
for host in c1 c2 c3; do
  say "1: $host: $(total acked "$work"/p1.$host.*.log) increments," \
    "$(total conflicts "$work"/p1.$host.*.log) answered 69"
done
[ "$(total failures "$work"/p1.*.log)" -eq 0 ] || fail "1: calls failed: $(grep -h '^failure' "$work"/p1.*.log | head -5)"
[ "$p1_acked" -eq 900 ] || fail "1: $p1_acked increments acknowledged, not 900"
[ "$p1_conflicts" -gt 0 ] || fail "1: no update answered 69"

# A read on one machine, an update from another in between: the first
# machine's update answers 69, and after a fresh read it is taken.
on c1 "$worker" stale "$file" 1 "$work/stale.ready" "$work/stale.go" >"$work/stale.log" 2>&1 &
stale_pid=$!
pids+=("$stale_pid")
await 30 test -e "$work/stale.ready" || fail "1: the stale reader never read"
on c2 "$worker" bump "$file" 1 || fail "1: the update from c2 failed"
touch "$work/stale.go"
wait "$stale_pid" || fail "1: the stale writer failed: $(cat "$work/stale.log")"
grep -qx "stale update=69 retry=0" "$work/stale.log" ||
  fail "1: the update after another machine's answered $(cat "$work/stale.log"), not 69"

sum=$(counter_sum)
[ "$sum" -eq $((p1_acked + 2)) ] || fail "1: the counters add up to $sum, not $((p1_acked + 2))"
check_file
say "1: $p1_acked increments from 9 workers on 3 machines, $p1_conflicts answered 69;" \
  "c1's update after c2's answered 69; counters add up to $sum; check passes"

# --- 2. an exclusive open keeps the other machines out ------------------
# hold HOST MODE NAME: an open held on HOST until NAME.release appears.
hold() {
  on "$1" "$worker" hold "$file" "$2" "$work/$3.ready" "$work/$3.release" >/dev/null 2>&1 &
  hold_pid=$!
  pids+=("$hold_pid")
  await 30 test -s "$work/$3.ready" || fail "2: $1 never opened"
  [ "$(cat "$work/$3.ready")" = 0 ] || fail "2: the open on $1 answered $(cat "$work/$3.ready")"
}
release() {
  touch "$work/$1.release"
  wait "$hold_pid" || fail "2: the held open's close failed"
}
expect_open() {
  local host=$1 mode=$2 want=$3 status=0
  on "$host" "$worker" open "$file" "$mode" || status=$?
  [ "$status" -eq "$want" ] || fail "2: an open ($mode) on $host answered $status, not $want"
}
hold c1 -4 exclusive
expect_open c2 0 74
expect_open c3 -2 74
expect_open c3 -4 74
release exclusive
hold c2 0 normal
expect_open c1 -4 74
release normal
expect_open c3 -4 0
say "2: c1's exclusive open: opens from c2 and c3 answered 74; c2's open: c1's exclusive" \
  "open answered 74; once closed, c3's exclusive open works"

# --- 3. a partition ----------------------------------------------------
phase=p3
rules=rfpartition$tag
# Paced, so that the machines' load leaves room for the tests beside.
start_workers p3 20000 150 5
# inserter NAME HOST FIRST RETRY
inserter() {
  on "$2" "$worker" insert "$entries" "$3" 100000 20 "$work/p3.stop" "$4" >"$work/ins.$1.log" 2>&1 &
  pids+=($!)
  ins_pids+=("$!:$1")
}
ins_pids=()
inserter keep c3 100000 0
inserter retry c3 200000 1
inserter other c1 300000 0
everyone_started() {
  local name
  for name in keep retry other; do grep -q '^acked' "$work/ins.$name.log" || return 1; done
  local host p
  for host in c1 c2 c3; do
    for p in 1 2 3; do
      [ "$(cat "$work/p3.$host.$p.progress" 2>/dev/null || echo 0)" -gt 0 ] || return 1
    done
  done
}
await 30 everyone_started || fail "3: not every worker made an increment"

# The inserters wait between two inserts while the rules go in, so that
# their next insert is sent into the cut, over a connection that looks
# alive.
touch "$work/p3.stop.gate"
sleep 0.5
on c3 nft -f - <<NFT
table inet $rules {
  chain in { type filter hook input priority 0; policy accept; ip saddr $server_ip drop; }
  chain out { type filter hook output priority 0; policy accept; ip daddr $server_ip drop; }
}
NFT
# Taken once the rules hold: a call begun before may have reached the
# server and been kept with its answer lost, an outcome 84 leaves open.
partitioned=$(now_ms)
touch "$work/p3.stop.go"
rm -f "$work/p3.stop.gate"
before_c1=$(progress c1)
before_c2=$(progress c2)

# failed_twice: each of c3's workers has answered two failures, a call in
# flight and then a reconnect.
failed_twice() {
  local p
  for p in 1 2 3; do
    [ "$(grep -c '^failure' "$work/p3.c3.$p.log")" -ge 2 ] || return 1
  done
}
await 60 failed_twice || fail "3: c3's workers did not answer failures: $(grep -h '^failure' "$work"/p3.c3.*.log)"
after_c1=$(progress c1)
after_c2=$(progress c2)
healed=$(now_ms)
on c3 nft delete table inet "$rules"

recovered() {
  local p
  for p in 1 2 3; do grep -q '^recovered' "$work/p3.c3.$p.log" || return 1; done
}
await 45 recovered || fail "3: c3's workers did not carry on within 45 s of the partition's end"
# inserted_again NAME: an insert answered 0 after the inserter's last failure.
inserted_again() { awk '/^failed/ {f = 1; a = 0} /^acked/ {a = 1} END {exit !(f && a)}' "$work/ins.$1.log"; }
await 45 inserted_again keep || fail "4: the inserter on c3 did not carry on: $(tail -3 "$work/ins.keep.log")"
await 45 inserted_again retry || fail "4: the retrying inserter did not carry on: $(tail -3 "$work/ins.retry.log")"
touch "$work/p3.stop"
wait_workers p3 60
for entry in "${ins_pids[@]}"; do
  wait "${entry%%:*}" || fail "4: inserter ${entry#*:} failed: $(tail -3 "$work/ins.${entry#*:}.log")"
done

grep -h '^failure' "$work"/p3.c3.*.log >"$work/p3.failures"
say "3: partition of c3 for $(((healed - partitioned) / 1000)) s; c3's failed calls:"
sed 's/^/netns_test:    /' "$work/p3.failures"
grep -v ' status=84 ' "$work/p3.failures" && fail "3: a partitioned call answered other than 84"
[ "$(total failures "$work"/p3.c1.*.log "$work"/p3.c2.*.log)" -eq 0 ] ||
  fail "3: calls on c1 or c2 failed: $(grep -h '^failure' "$work"/p3.c[12].*.log | head -5)"
worst=$(longest longest_ms "$work"/p3.*.log)
[ "$worst" -lt 45000 ] || fail "3: a call took $worst ms to answer"
[ "$after_c1" -gt "$before_c1" ] || fail "3: c1 made no progress during the partition"
[ "$after_c2" -gt "$before_c2" ] || fail "3: c2 made no progress during the partition"
for p in 1 2 3; do
  at=$(sed -n 's/^recovered at=//p' "$work/p3.c3.$p.log" | head -1)
  say "3: c3 worker $p carried on $((at - healed)) ms after the rules went"
done

p3_acked=$(total acked "$work"/p3.*.log)
p3_unknown=$(total unknown "$work"/p3.*.log)
acked=$((p1_acked + 2 + p3_acked))
sum=$(counter_sum)
[ "$sum" -ge "$acked" ] || fail "3: the counters add up to $sum, fewer than the $acked acknowledged"
[ "$sum" -le $((acked + p3_unknown)) ] ||
  fail "3: the counters add up to $sum, more than $acked acknowledged + $p3_unknown unknown"
check_file
say "3: during the partition c1 made $((after_c1 - before_c1)) increments, c2 $((after_c2 - before_c2));" \
  "longest call $worst ms; $p3_acked increments acknowledged, $p3_unknown unknown," \
  "$(total conflicts "$work"/p3.*.log) answered 69; counters add up to $sum" \
  "(acknowledged in all: $acked); check passes"

# --- 4. definite answers -----------------------------------------------
# The entries as the writers left them, and again once the link has been
# back for 60 s: by then the kernel would long have sent again anything it
# still held for a socket closed without a reset, and the server would
# have run it.
entry_counts() { on c2 "$worker" ids "$entries" >"$1" || fail "4: cannot read the entries"; }
entry_counts "$work/ids.settled"
left=$((60 - ($(now_ms) - healed) / 1000))
[ "$left" -le 0 ] || sleep "$left"
entry_counts "$work/ids.later"
cmp -s "$work/ids.settled" "$work/ids.later" ||
  fail "4: the entries changed after the writers carried on: $(diff "$work/ids.settled" "$work/ids.later" | head -5)"
awk '/count=/ {split($2, c, "="); if (c[2] != 1) {print; bad = 1}} END {exit bad}' \
  "$work/ids.later" >&2 || fail "4: an entry is there more than once"
# judge NAME: the entries NAME answered 0 or found are there; those whose
# insert failed after the partition began and that it did not find are not.
judge() {
  awk -v cut="$partitioned" -v name="$1" '
    FNR == NR { split($1, i, "="); there[i[2]] = 1; next }
    /^acked|^found/ { split($2, i, "="); ok[i[2]] = 1 }
    /^failed/ { split($2, i, "="); split($4, t, "="); if (t[2] >= cut) late[i[2]] = 1; failed++ }
    END {
      for (id in ok) if (!(id in there)) { print name ": entry " id " answered 0 is missing"; bad = 1 }
      for (id in late) if (!(id in ok) && (id in there)) { print name ": entry " id " answered a failure is there"; bad = 1 }
      n = 0; for (id in late) n++
      if (n == 0 && name != "other") { print name ": no insert failed during the partition"; bad = 1 }
      print name ": " length(ok) " entries there, " failed + 0 " failed inserts (" n " begun in the partition)"
      exit bad
    }' "$work/ids.later" "$work/ins.$1.log"
}
for name in keep retry other; do
  verdict=$(judge "$name") || fail "4: $verdict"
  say "4: $verdict"
done
grep -q '^failed' "$work/ins.other.log" && fail "4: inserts on c1 failed: $(grep '^failed' "$work/ins.other.log" | head -3)"
say "4: 60 s after the partition ended the entries are as the writers left them, each once"
say "ok"
