#!/usr/bin/env bash
# Makes sure the Debian packages a profile needs are installed:
#   setup.sh demo   the library, the recfile utility and the demonstration
#   setup.sh [all]  everything: tests, benchmark (SQLite, gnuplot), fuzzing
#                   (clang, libFuzzer), valgrind, and the PostgreSQL engine
#                   (libpq) with a server and openssl for its tests, and
#                   iproute2 and nftables for its tests across network
#                   namespaces, groff to check the manual page, and
#                   python3 for the layer check; the default
# As root it installs what is missing with apt-get; otherwise it prints the
# exact apt-get lines to run (update, then install) and stops with a
# non-zero exit.
set -euo pipefail

profile=${1:-all}
packages=(
  build-essential cmake ninja-build pkg-config
  liblmdb-dev
  libcli11-dev nlohmann-json3-dev
)
case "$profile" in
  demo) ;;
  all | test)
    packages+=(
      lmdb-utils
      libgtest-dev libgmock-dev
      libsqlite3-dev
      gnuplot-nox
      clang clang-format libclang-rt-14-dev libfuzzer-14-dev
      valgrind
      libpq-dev postgresql openssl
      iproute2 nftables
      groff-base
      python3
    )
    ;;
  *)
    echo "recfile: unknown set-up profile \"$profile\" (known: demo, all)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "recfile: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "recfile: these Debian packages are missing. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
