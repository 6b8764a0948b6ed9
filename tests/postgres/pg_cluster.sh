#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests, in a folder of its own:
#   pg_cluster.sh start BASE      initdb in BASE, start the server: a Unix
#                                 socket in BASE/sock and 127.0.0.1 on a free
#                                 port, TLS with a self-signed certificate;
#                                 writes BASE/pg_service.conf (service
#                                 "recfile_test") for the tests to connect by
#   pg_cluster.sh stop BASE       stop the server and remove BASE
#   pg_cluster.sh crash BASE      stop at once (-m immediate), as a crash
#   pg_cluster.sh kill BASE       kill -9 the postmaster
#   pg_cluster.sh restart BASE    start again after stop, crash or kill
#   pg_cluster.sh psql BASE ...   psql as the superuser, over the socket
#   pg_cluster.sh standby BASE PRIMARY
#                                 a streaming standby of the cluster in
#                                 PRIMARY (its BASE), copied from it over TCP
#                                 (pg_basebackup), on the same port, named
#                                 "standby" to it (application_name); it
#                                 listens on RECFILE_PG_LISTEN like start
#   pg_cluster.sh promote BASE    makes the standby in BASE the primary
# Run as root, the server runs as the unprivileged user "nobody" (or
# $RECFILE_PG_USER). Nothing listens beyond loopback, unless start is
# given RECFILE_PG_LISTEN: the one address to listen on instead, which a
# test running the server in a network namespace of its own sets to the
# server's address on the test's bridge (start and restart then run in
# that namespace); RECFILE_PG_CLIENTS is the network TCP connections are
# taken from (default: that address alone). The socket's folder
# is open to the server's user alone, who is let in without a password;
# over TCP the server takes TLS connections only, with a password made
# afresh for each cluster and kept in BASE/pgpass (mode 0600, libpq's
# password file), so that a test connecting there shows its TLS settings
# and libpq's own password conventions reach the server.
set -euo pipefail
cmd=$1
base=$2
shift 2
bin=${PG_BIN:-$(pg_config --bindir 2>/dev/null || true)}
[ -x "$bin/initdb" ] || bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
# The server's tools run from / (see as_server): every path they are given
# must stand on its own.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
base=$(absolute "$base")
bin=$(absolute "$bin")
user=${RECFILE_PG_USER:-nobody}
listen=${RECFILE_PG_LISTEN:-127.0.0.1}
clients=${RECFILE_PG_CLIENTS:-$listen/32}

# Runs a server tool as the server's user, from /: the folder the script
# was started in may be closed to that user, and the tools change back to
# it as they start (printing "could not change directory").
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u "$user" -- "$@")
  else
    (cd / && "$@")
  fi
}

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/$listen/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

start_server() {
  as_server "$bin/pg_ctl" -D "$base/data" -l "$base/log" -w -t 60 start >/dev/null
}

case "$cmd" in
  start)
    rm -rf "$base"
    mkdir -p "$base/sock"
    port=$(free_port)
    echo "$port" >"$base/port"
    # The self-signed certificate the TLS tests connect to.
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$listen" \
      -keyout "$base/server.key" -out "$base/server.crt" >/dev/null 2>&1
    chmod 600 "$base/server.key"
    password=$(openssl rand -hex 24)
    (umask 077 && printf '%s\n' "$password" >"$base/pwfile")
    if [ "$(id -u)" -eq 0 ]; then chown -R "$user" "$base"; fi
    chmod 700 "$base/sock"
    as_server "$bin/initdb" -D "$base/data" -U recfile --auth-local=trust --auth-host=scram-sha-256 \
      --pwfile="$base/pwfile" --no-sync -E UTF8 >/dev/null
    rm -f "$base/pwfile"
    # Made after the chown: the password file belongs to whoever runs the
    # tests, who is the one connecting.
    (umask 077 && printf '*:*:*:recfile:%s\n' "$password" >"$base/pgpass")
    cat >>"$base/data/postgresql.conf" <<CONF
listen_addresses = '$listen'
port = $port
unix_socket_directories = '$base/sock'
max_connections = 400
shared_buffers = 32MB
fsync = on
synchronous_commit = on
ssl = on
ssl_cert_file = '$base/server.crt'
ssl_key_file = '$base/server.key'
log_min_messages = warning
CONF
    # Where the server has it, the benchmark counts the statements each
    # call sends with pg_stat_statements.
    if [ -f "$("$bin/pg_config" --pkglibdir 2>/dev/null || echo /nonexistent)/pg_stat_statements.so" ]; then
      echo "shared_preload_libraries = 'pg_stat_statements'" >>"$base/data/postgresql.conf"
    fi
    cat >"$base/data/pg_hba.conf" <<CONF
local all all trust
hostssl all all $clients scram-sha-256
hostssl replication recfile $clients scram-sha-256
hostnossl all all $clients reject
CONF
    cat >"$base/pg_service.conf" <<CONF
[recfile_test]
host=$base/sock
port=$port
dbname=postgres
user=recfile
CONF
    chmod 644 "$base/pg_service.conf"
    start_server
    ;;
  stop)
    if [ -f "$base/data/postmaster.pid" ]; then
      as_server "$bin/pg_ctl" -D "$base/data" -m fast -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$base"
    ;;
  crash)
    as_server "$bin/pg_ctl" -D "$base/data" -m immediate -w -t 60 stop >/dev/null
    ;;
  kill)
    pid=$(head -1 "$base/data/postmaster.pid")
    kill -9 "$pid"
    # The server's children end once the postmaster is gone; wait for them
    # so that the next start finds the shared memory free.
    for _ in $(seq 1 100); do
      pgrep -P "$pid" >/dev/null 2>&1 || kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    sleep 1
    ;;
  restart)
    start_server
    ;;
  standby)
    primary=$(absolute "$1")
    rm -rf "$base"
    mkdir -p "$base/sock"
    port=$(cat "$primary/port")
    cp "$primary/port" "$primary/pgpass" "$primary/server.crt" "$primary/server.key" "$base/"
    primary_ip=$(sed -n "s/^listen_addresses = '\(.*\)'/\1/p" "$primary/data/postgresql.conf")
    PGPASSFILE=$base/pgpass PGSSLMODE=require "$bin/pg_basebackup" -h "$primary_ip" -p "$port" \
      -U recfile -D "$base/data" -X stream --no-sync
    # The server's own copy of the password, for its replication connection.
    cp "$base/pgpass" "$base/pgpass.server"
    cat >>"$base/data/postgresql.conf" <<CONF
listen_addresses = '$listen'
unix_socket_directories = '$base/sock'
ssl_cert_file = '$base/server.crt'
ssl_key_file = '$base/server.key'
primary_conninfo = 'host=$primary_ip port=$port user=recfile passfile=$base/pgpass.server sslmode=require application_name=standby'
CONF
    touch "$base/data/standby.signal"
    sed "s|^host=.*|host=$base/sock|" "$primary/pg_service.conf" >"$base/pg_service.conf"
    if [ "$(id -u)" -eq 0 ]; then
      chown -R "$user" "$base"
      chown "$(id -u)" "$base/pgpass"
    fi
    chmod 700 "$base/sock" "$base/data"
    chmod 600 "$base/server.key" "$base/pgpass.server"
    start_server
    ;;
  promote)
    as_server "$bin/pg_ctl" -D "$base/data" -w -t 60 promote >/dev/null
    ;;
  psql)
    PGPASSFILE="$base/pgpass" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$base/sock" -p "$(cat "$base/port")" -U recfile -d postgres "$@"
    ;;
  *)
    echo "pg_cluster.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
