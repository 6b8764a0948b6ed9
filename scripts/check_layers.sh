#!/usr/bin/env bash
# Fails when code outside an engine's folder reaches into it: includes
# lmdb.h or one of the engine's own headers. The rest of the record manager,
# the class library, the utility and the demonstration see storage only
# through storage/engine.h and storage/engines.h. (Tests that damage files
# through LMDB, and the benchmark's raw LMDB system, measure or attack LMDB
# itself and are not held to this.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
engine=recordmanager/storage/lmdb
names=$(cd "$engine" && ls -- *.h | sed 's/[.]/[.]/g' | paste -sd'|')
pattern="#[[:space:]]*include[[:space:]]*[<\"](lmdb[.]h|${names})[>\"]"
found=$(grep -rEn --include='*.h' --include='*.cpp' --include='*.c' "$pattern" \
  recordmanager library tools demo | grep -v "^$engine/" |
  grep -v "^recordmanager/storage/engines[.]cpp:" || true)
if [ -n "$found" ]; then
  echo "recfile: these files reach into the LMDB engine from outside $engine/:" >&2
  echo "$found" >&2
  exit 1
fi

# The same wall around the PostgreSQL engine: libpq and the engine's own
# headers stay inside its folder.
engine=recordmanager/storage/postgres
names=$(cd "$engine" && ls -- *.h | sed 's/[.]/[.]/g' | paste -sd'|')
pattern="#[[:space:]]*include[[:space:]]*[<\"](libpq-fe[.]h|libpq/[^>\"]*|${names})[>\"]"
found=$(grep -rEn --include='*.h' --include='*.cpp' --include='*.c' "$pattern" \
  recordmanager library tools demo | grep -v "^$engine/" || true)
if [ -n "$found" ]; then
  echo "recfile: these files reach into the PostgreSQL engine from outside $engine/:" >&2
  echo "$found" >&2
  exit 1
fi
