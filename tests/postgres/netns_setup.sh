# shellcheck shell=bash
# Sourced by the tests that run machines as network namespaces on a bridge
# of their own (netns_test.sh, netns_failover.sh): the machines, the run's
# scratch folder, the cleanup that takes them all away again, and the
# layout of the files netns_worker inserts entries into.
#
# Before sourcing, a test sets `cluster` (pg_cluster.sh), `say_as` (what
# its messages and its scratch folder's name begin with) and `hosts` (its
# machines' short names, an array). Once sourced, it sets `net` (the first
# three bytes of its machines' /24) and defines ip_of HOST (a machine's
# address), and adds the data folder of every cluster it starts to
# `bases`, in the order they are to stop.
#
# Sourcing skips (exit 77) without root or ip; probe_machines and
# make_machines then make the machines. Everything made here, the
# processes in `pids` and the clusters in `bases` go when the test ends,
# however.

say() { echo "$say_as: $*"; }
skip() {
  say "SKIP: $*"
  exit 77
}
fail() {
  say "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"

# Names unique to this run, so that runs side by side never meet; an
# interface name has at most 15 bytes.
tag=$$
bridge=rfb$tag
ns_of() { echo "rfnet$tag-$1"; }
veth_of() { echo "rfv$tag$1"; }
# on HOST COMMAND...: runs COMMAND on the machine HOST.
on() {
  local host=$1
  shift
  ip netns exec "$(ns_of "$host")" "$@"
}

work=$(mktemp -d "/tmp/$say_as.XXXXXX")
chmod 755 "$work" # the server's user reaches its cluster's folder inside
pids=()
bases=()

# Kills a background job of this shell while it still runs. Once a job has
# ended and been reaped, its pid is free for any process on the machine
# (pids wrap at pid_max, 32768 here, within minutes of a busy test run), so
# a pid is killed only while its parent is still this shell.
kill_own() {
  local pid=$1 stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) } # after the command's name, which may hold spaces
  set -- $stat      # $1 the state, $2 the parent
  [ "$2" = "$$" ] || return 0
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill_own "$pid"; done
  # Stops the servers through their data folders: no network needed.
  local base
  for base in "${bases[@]}"; do
    [ -d "$base" ] && "$cluster" stop "$base" >/dev/null 2>&1
  done
  for host in "${hosts[@]}" probe; do
    local ns
    ns=$(ns_of "$host")
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    ip link del "$(veth_of "$host")" 2>/dev/null
  done
  ip link del "$bridge" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

now_ms() { date +%s%3N; }

# await SECONDS COMMAND...: runs COMMAND until it succeeds, for at most
# SECONDS; fails when it never did.
await() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# probe WHAT COMMAND...: skips with WHAT and what COMMAND said when it fails.
probe() {
  local what=$1 out
  shift
  out=$("$@" 2>&1) || skip "$what here: ${out//$'\n'/; }"
}

# probe_machines [WHAT COMMAND...]: each kind of step the machines need,
# tried once on a namespace of its own before anything starts, so that a
# place where one cannot be taken skips with the reason; COMMAND, when
# given, is one more step the test needs, tried inside that namespace.
# Root alone is not enough: a container may refuse the mounts "ip netns
# add" makes, and "ip netns exec" (and "ip -n") makes / a slave mount in a
# mount namespace of its own, which fails in a chroot whose / is no mount
# point.
probe_machines() {
  local probe_ns
  probe_ns=$(ns_of probe)
  probe "cannot make a network namespace" ip netns add "$probe_ns"
  probe "cannot enter a network namespace" ip netns exec "$probe_ns" true
  probe "cannot make a bridge" ip link add "$bridge" type bridge
  probe "cannot link a namespace to the host" \
    ip link add "$(veth_of probe)" type veth peer name eth0 netns "$probe_ns"
  if [ $# -gt 0 ]; then
    probe "$1" ip netns exec "$probe_ns" "${@:2}"
  fi
  ip netns del "$probe_ns"
}

# make_machines: every host a namespace, linked to the bridge, at its
# address (ip_of) on eth0. Frames between the machines cross this bridge
# alone: whatever firewall the host runs is not asked about them.
make_machines() {
  local host ns
  ip link set "$bridge" type bridge nf_call_iptables 0 nf_call_ip6tables 0 nf_call_arptables 0 \
    2>/dev/null || true
  ip link set "$bridge" up
  for host in "${hosts[@]}"; do
    ns=$(ns_of "$host")
    ip netns add "$ns"
    ip link add "$(veth_of "$host")" type veth peer name eth0 netns "$ns"
    ip link set "$(veth_of "$host")" master "$bridge" up
    ip -n "$ns" addr add "$(ip_of "$host")/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
  done
}

# entries_layout FILE: writes to FILE the layout of a file of entries
# (netns_worker insert, ids). The id takes duplicates, so that an entry
# made twice shows, and the engine cannot look an insert up by it.
entries_layout() {
  cat >"$1" <<'JSON'
{"record_length": 16, "keys": [
  {"segments": [{"position": 1, "length": 4, "type": "integer", "flags": ["duplicates"]}]}],
 "fields": [{"name": "Id", "offset": 0, "length": 4, "type": "integer"},
            {"name": "At", "offset": 8, "length": 8, "type": "integer"}]}
JSON
}
