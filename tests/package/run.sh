#!/usr/bin/env bash
# Builds and installs recfile, static and then shared, into a scratch
# prefix and builds outside projects against each install: with CMake's
# find_package (a C and C++ project, and a C-only one) and with pkg-config
# alone, each a C program (RMCALL, a file made through the create layout
# structs) and a C++ one (Databasefile). Every program runs and must
# answer 0.
#
# run.sh SOURCE_DIR WORK_DIR [JOBS]
# CC, CXX and CMAKE_GENERATOR, when set, choose the toolchain.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
jobs=${3:-4}
consumer=$src/tests/package/consumer
export CC=${CC:-cc} CXX=${CXX:-c++}
warn=(-Wall -Wextra -Wpedantic -Werror)

step() { echo "== $*"; }

rm -rf "$work"
mkdir -p "$work"
for kind in static shared; do
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  build=$work/$kind/build
  prefix=$work/$kind/prefix

  step "$kind: build and install recfile"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
    -DRECFILE_BUILD_TESTS=OFF -DRECFILE_BUILD_BENCH=OFF >"$work/$kind.configure.log"
  cmake --build "$build" -j "$jobs" >"$work/$kind.build.log" ||
    { cat "$work/$kind.build.log"; exit 1; }
  cmake --install "$build" --prefix "$prefix" >/dev/null

  pc=$(find "$prefix" -name recfile.pc)
  libdir=$(dirname "$(dirname "$pc")")
  [ -f "$prefix/include/recfile/rmcall.h" ] && [ -f "$prefix/include/recfile/dbfile.h" ]
  if [ "$kind" = shared ]; then
    # The SONAME carries the major version, the file the whole version.
    version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion recfile)
    for lib in recmgr dbfile; do
      soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
      [ "$soname" = "lib$lib.so.${version%%.*}" ] || { echo "lib$lib.so: SONAME '$soname'"; exit 1; }
      [ -f "$libdir/lib$lib.so.$version" ] || { echo "lib$lib.so: no lib$lib.so.$version"; exit 1; }
    done
    "$prefix/bin/recfile" --help >/dev/null
  else
    [ -f "$libdir/librecmgr.a" ] && [ -f "$libdir/libdbfile.a" ]
  fi

  step "$kind: find_package consumer"
  cmake -S "$consumer" -B "$work/$kind/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/$kind.consumer.log"
  cmake --build "$work/$kind/cmake" -j "$jobs"
  "$work/$kind/cmake/create_c" "$work/$kind/cmake_c.dat"
  "$work/$kind/cmake/walk_cxx" "$work/$kind/cmake_cxx.dat"

  step "$kind: find_package consumer, C only"
  cmake -S "$src/tests/package/consumer_c" -B "$work/$kind/cmake_c" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/$kind.consumer_c.log"
  cmake --build "$work/$kind/cmake_c" -j "$jobs"
  "$work/$kind/cmake_c/create_c" "$work/$kind/cmake_c_only.dat"

  # The commands the README gives, with the test's warnings added.
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  forms=(plain)
  rpath=()
  if [ "$kind" = shared ]; then
    rpath=("-Wl,-rpath,$(pkg-config --variable=libdir recfile)")
  else
    forms+=(static)
  fi
  for form in "${forms[@]}"; do
    step "$kind: pkg-config consumer, $form"
    pcflags=()
    [ "$form" = static ] && pcflags=(--static)
    out=$work/$kind/pc_$form
    mkdir -p "$out"
    # shellcheck disable=SC2046  # pkg-config's words are meant to split
    $CC -std=c11 "${warn[@]}" "$consumer/create_c.c" -o "$out/create_c" \
      $(pkg-config "${pcflags[@]}" --cflags --libs recfile) "${rpath[@]}"
    # shellcheck disable=SC2046
    $CXX -std=c++17 "${warn[@]}" "$consumer/walk_cxx.cpp" -o "$out/walk_cxx" \
      $(pkg-config "${pcflags[@]}" --cflags --libs recfile) "${rpath[@]}"
    "$out/create_c" "$out/c.dat"
    "$out/walk_cxx" "$out/cxx.dat"
  done
  unset PKG_CONFIG_PATH
done
step "package: ok"
