#!/usr/bin/env bash
# A private PostgreSQL server in a folder, for trying server files:
#   scripts/pg_server.sh start FOLDER   make and start it; prints the
#                                       variables that point pg: names at it
#   scripts/pg_server.sh stop FOLDER    stop it and remove the folder
# The same cluster the tests use (tests/postgres/pg_cluster.sh): a Unix
# socket in FOLDER/sock, loopback TCP with TLS only, trust authentication,
# run as "nobody" when started by root (so give a folder that user can
# reach, such as one under /tmp). For trying, never for real data.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-}
folder=${2:-}
if [ -z "$cmd" ] || [ -z "$folder" ]; then
  echo "usage: scripts/pg_server.sh start|stop FOLDER" >&2
  exit 2
fi
case "$folder" in /*) ;; *) folder=$(pwd)/$folder ;; esac
case "$cmd" in
  start)
    # The cluster script starts from an empty folder: never one with files.
    if [ -e "$folder" ] && [ -n "$(ls -A "$folder" 2>/dev/null)" ]; then
      echo "scripts/pg_server.sh: $folder is not empty; give a new folder" >&2
      exit 1
    fi
    "$root/tests/postgres/pg_cluster.sh" start "$folder"
    echo "export PGSERVICEFILE=$folder/pg_service.conf PGSERVICE=recfile_test"
    echo "# then, for example: recfile create pg:customer demo/customer.json"
    ;;
  stop)
    "$root/tests/postgres/pg_cluster.sh" stop "$folder"
    ;;
  *)
    echo "usage: scripts/pg_server.sh start|stop FOLDER" >&2
    exit 2
    ;;
esac
