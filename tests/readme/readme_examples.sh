#!/usr/bin/env bash
# Builds the README's two example programs the way the README tells a
# user to: recfile built shared and installed into a scratch prefix, then
# each example compiled with the command the README gives for it (found
# after its marker, "<!-- build: people.cpp -->" or "<!-- build:
# people.c -->"), run as written, with PKG_CONFIG_PATH and the rpath the
# README adds for a shared install under another prefix. Each program runs
# in a fresh folder (the C++ one on a file made with the installed
# `recfile create`) and must print what demo/examples/people_*.out hold.
#
# readme_examples.sh SOURCE_DIR WORK_DIR [JOBS]
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
jobs=${3:-4}
readme=$src/README.md
examples=$src/demo/examples
rpath='-Wl,-rpath,$(pkg-config --variable=libdir recfile)'

step() { echo "== $*"; }

# The first line of the code block after the README's marker for FILE.
build_command() {
  awk -v marker="<!-- build: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { inside = 1; next }
    inside { print; exit }' "$readme"
}

grep -qF -- "$rpath" "$readme" || { echo "README.md does not give the rpath line $rpath"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
build=$work/build
prefix=$work/prefix

step "build and install recfile, shared"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DRECFILE_BUILD_TESTS=OFF -DRECFILE_BUILD_BENCH=OFF >"$work/configure.log"
cmake --build "$build" -j "$jobs" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PATH=$prefix/bin:$PATH
status=0
for example in people.cpp people.c; do
  command=$(build_command "$example")
  if [ -z "$command" ]; then
    echo "README.md has no build command after <!-- build: $example -->"
    exit 1
  fi
  step "$example: $command $rpath"
  dir=$work/${example/./_}
  mkdir -p "$dir"
  cp "$examples/$example" "$dir/"
  (cd "$dir" && eval "$command $rpath")
  if [ "$example" = people.cpp ]; then
    (cd "$dir" && recfile create people.dat "$examples/people.json")
    expected=$examples/people_cpp.out
  else
    expected=$examples/people_c.out
  fi
  if ! (cd "$dir" && ./people >"$dir/out.txt" 2>"$dir/err.txt"); then
    echo "$example: the program failed:"
    cat "$dir/err.txt"
    status=1
  elif ! diff -u "$expected" "$dir/out.txt"; then
    echo "$example: the program printed other lines than $expected"
    status=1
  fi
done
[ "$status" -eq 0 ] && step "readme examples: ok"
exit "$status"
