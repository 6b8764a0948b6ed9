#!/usr/bin/env bash
# Builds and installs recfile, static and then shared, into a scratch
# prefix and builds outside projects against each install: with CMake's
# find_package (a C and C++ project, and a C-only one) and with pkg-config
# alone, each a C program (RMCALL, a file made through the create layout
# structs) and a C++ one on Databasefile alone, linked with --as-needed as
# several distributions' compilers do. Every program runs and must answer 0.
#
# The shared install is checked as a distribution would: what its libraries
# export (the public calls and class only), what they need (no libpq
# without the server engine), and their RUNPATHs ($ORIGIN-relative under a
# scratch prefix, none at all installed under /usr). A configure of the
# libraries alone must need no CLI11, nlohmann-json or GoogleTest.
#
# run.sh SOURCE_DIR WORK_DIR [JOBS] [POSTGRES]
# POSTGRES (ON or OFF, default OFF) builds the static install with the
# server engine, so that its link needs libpq. CC, CXX and CMAKE_GENERATOR,
# when set, choose the toolchain.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
jobs=${3:-4}
postgres=${4:-OFF}
consumer=$src/tests/package/consumer
export CC=${CC:-cc} CXX=${CXX:-c++}
warn=(-Wall -Wextra -Wpedantic -Werror)
as_needed=-Wl,--as-needed

step() { echo "== $*"; }
fail() {
  echo "package: $*" >&2
  exit 1
}

# exports LIB PATTERN: fails unless every symbol LIB defines for others
# (demangled) matches the extended regular expression PATTERN.
exports() {
  local names extra
  names=$(nm -D --defined-only "$1" | awk '{print $3}' | c++filt)
  [ -n "$names" ] || fail "$1 exports nothing"
  extra=$(grep -Ev "^($2)\$" <<<"$names" || true)
  [ -z "$extra" ] || fail "$1 exports what is not public:"$'\n'"$extra"
}

# runpath FILE EXPECTED: fails unless FILE's RUNPATH (and RPATH) is EXPECTED
# ("" for none).
runpath() {
  local found
  found=$(readelf -d "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | paste -sd' ')
  [ "$found" = "$2" ] || fail "$1: RUNPATH '$found', expected '$2'"
}

rm -rf "$work"
mkdir -p "$work"

step "libraries alone: configure without the utility, the demonstration, tests and benchmark"
cmake -S "$src" -B "$work/lib_only" -DRECFILE_BUILD_TOOLS=OFF -DRECFILE_BUILD_DEMO=OFF \
  -DRECFILE_BUILD_TESTS=OFF -DRECFILE_BUILD_BENCH=OFF >"$work/lib_only.configure.log"
for package in CLI11 nlohmann_json GTest SQLite3; do
  ! grep -q "^${package}_DIR:" "$work/lib_only/CMakeCache.txt" ||
    fail "a build of the libraries alone looks for $package"
done

for kind in static shared; do
  options=(-DBUILD_SHARED_LIBS=OFF -DRECFILE_POSTGRES="$postgres")
  [ "$kind" = shared ] && options=(-DBUILD_SHARED_LIBS=ON)
  build=$work/$kind/build
  prefix=$work/$kind/prefix

  step "$kind: build and install recfile"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" \
    -DRECFILE_BUILD_TESTS=OFF -DRECFILE_BUILD_BENCH=OFF >"$work/$kind.configure.log"
  cmake --build "$build" -j "$jobs" >"$work/$kind.build.log" ||
    { cat "$work/$kind.build.log"; exit 1; }
  cmake --install "$build" --prefix "$prefix" >/dev/null

  pc=$(find "$prefix" -name recfile.pc)
  libdir=$(dirname "$(dirname "$pc")")
  for header in rmcall.h rmadmin.h dbfile.h; do
    [ -f "$prefix/include/recfile/$header" ] || fail "no include/recfile/$header"
  done
  version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion recfile)
  [ "$("$prefix/bin/recfile" --version)" = "recfile $version" ] || fail "recfile --version"
  if [ "$kind" = shared ]; then
    step "$kind: names, exports, dependencies and RUNPATHs"
    # The SONAME carries the major version, the file the whole version.
    for lib in recmgr dbfile; do
      soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
      [ "$soname" = "lib$lib.so.${version%%.*}" ] || fail "lib$lib.so: SONAME '$soname'"
      [ -f "$libdir/lib$lib.so.$version" ] || fail "lib$lib.so: no lib$lib.so.$version"
    done
    exports "$libdir/librecmgr.so" 'RMCALL|recfile_version|rm_[a-z_]+'
    exports "$libdir/libdbfile.so" \
      'Databasefile::.*|(typeinfo|typeinfo name|vtable) for Databasefile|checkfilter(value)?\(.*\)|errorarray'
    ! readelf -d "$libdir/librecmgr.so" | grep -q 'NEEDED.*libpq' ||
      fail "librecmgr.so needs libpq without the server engine"
    runpath "$libdir/librecmgr.so.$version" ""
    runpath "$libdir/libdbfile.so.$version" "\$ORIGIN"
    runpath "$prefix/bin/recfile" "\$ORIGIN/$(realpath --relative-to="$prefix/bin" "$libdir")"

    # A distribution's build: the same tree installed under /usr into a
    # staging folder. The loader searches /usr's library folder itself.
    stage=$work/$kind/stage
    DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
    while IFS= read -r file; do
      if head -c 4 "$file" | grep -q $'\x7fELF'; then runpath "$file" ""; fi
    done < <(find "$stage" -type f)
  else
    for lib in recmgr dbfile; do
      [ -f "$libdir/lib$lib.a" ] || fail "no lib$lib.a"
    done
  fi

  step "$kind: find_package consumer"
  cmake -S "$consumer" -B "$work/$kind/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_EXE_LINKER_FLAGS="$as_needed" >"$work/$kind.consumer.log"
  cmake --build "$work/$kind/cmake" -j "$jobs"
  "$work/$kind/cmake/create_c" "$work/$kind/cmake.dat"
  "$work/$kind/cmake/walk_cxx" "$work/$kind/cmake.dat"

  step "$kind: find_package consumer, C only"
  cmake -S "$src/tests/package/consumer_c" -B "$work/$kind/cmake_c" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXE_LINKER_FLAGS="$as_needed" \
    >"$work/$kind.consumer_c.log"
  cmake --build "$work/$kind/cmake_c" -j "$jobs"
  "$work/$kind/cmake_c/create_c" "$work/$kind/cmake_c_only.dat"

  # The commands the README gives, with the test's warnings added. A shared
  # install is linked with the rpath the README shows and without it (the
  # loader then told by LD_LIBRARY_PATH); a static one plainly and with
  # --static.
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  forms=(plain static)
  [ "$kind" = shared ] && forms=(rpath plain)
  for form in "${forms[@]}"; do
    step "$kind: pkg-config consumer, $form"
    pcflags=()
    [ "$form" = static ] && pcflags=(--static)
    rpath=()
    [ "$form" = rpath ] && rpath=("-Wl,-rpath,$(pkg-config --variable=libdir recfile)")
    run=()
    [ "$kind/$form" = shared/plain ] && run=(env "LD_LIBRARY_PATH=$libdir")
    out=$work/$kind/pc_$form
    mkdir -p "$out"
    # --as-needed before the libraries, where it takes effect.
    # shellcheck disable=SC2046  # pkg-config's words are meant to split
    $CC -std=c11 "${warn[@]}" "$as_needed" "$consumer/create_c.c" -o "$out/create_c" \
      $(pkg-config "${pcflags[@]}" --cflags --libs recfile) "${rpath[@]}"
    # shellcheck disable=SC2046
    $CXX -std=c++17 "${warn[@]}" "$as_needed" "$consumer/walk_cxx.cpp" -o "$out/walk_cxx" \
      $(pkg-config "${pcflags[@]}" --cflags --libs recfile) "${rpath[@]}"
    if [ "$kind" = shared ] && readelf -d "$out/walk_cxx" | grep -q 'NEEDED.*librecmgr'; then
      fail "walk_cxx records librecmgr: the test no longer shows a Databasefile-only link"
    fi
    "${run[@]}" "$out/create_c" "$out/records.dat"
    "${run[@]}" "$out/walk_cxx" "$out/records.dat"
  done
  unset PKG_CONFIG_PATH
done
step "package: ok"
