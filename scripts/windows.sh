#!/usr/bin/env bash
# The Windows build: installs what is missing (mingw-w64, Wine, the sources of
# GoogleTest, CLI11 and Asio), cross-compiles the engine, ztdb, dbsrv and the
# engine, server and CLI test suites as .exe files into build-win/, runs the
# tests under Wine without a display, and checks that a database written by
# the Windows ztdb is byte for byte the one the Linux ztdb writes.
#
#   scripts/windows.sh            everything
#   scripts/windows.sh --build    install and build only
#   ZT_LINUX_ZTDB=PATH            the Linux ztdb to compare with (else built)
#
# Tovrin is not built: Debian has no Qt for mingw.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  ""|--build) ;;
  *) echo "usage: scripts/windows.sh [--build|--help]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-win
deps=$build/deps
stage_start=$SECONDS
took() { echo "== $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

# ---- File names that differ only in case would collide on Windows ----------
if clash=$(git ls-files | sort -f | uniq -di) && [ -n "$clash" ]; then
  echo "File names that differ only in case:" >&2
  echo "$clash" >&2
  exit 1
fi

# ---- Packages ----------------------------------------------------------------
packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest
          libcli11-dev libasio-dev)
scripts/deps.sh "${packages[@]}"
took "Installing"

# ---- Libraries for the target --------------------------------------------------
# CLI11 and Asio are headers only: their headers are shown to the cross
# compiler alone (never the rest of /usr/include, which is Linux's).
mkdir -p "$deps/include" "$deps/lib/cmake/CLI11"
ln -sfn /usr/include/CLI "$deps/include/CLI"
ln -sfn /usr/include/asio "$deps/include/asio"
ln -sfn /usr/include/asio.hpp "$deps/include/asio.hpp"
cat > "$deps/lib/cmake/CLI11/CLI11Config.cmake" <<EOF
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$deps/include")
endif()
EOF
# GoogleTest from Debian's source package, built once by the cross compiler.
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$build/googletest"
  cmake --install "$build/googletest"
fi
took "GoogleTest for Windows"

# ---- The build -------------------------------------------------------------------
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DZT_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BUILD_TOOL=OFF
cmake --build "$build" --target ztdb dbsrv engine_tests server_tests cli_tests
took "Building (mingw-w64)"
[ "${1:-}" = "--build" ] && exit 0

# ---- Wine, headless ---------------------------------------------------------------
# Its own prefix in the build folder; no display: the programs are console
# programs, and no Mono or Gecko is wanted.
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
took "Wine prefix"

# ---- The tests under Wine ------------------------------------------------------------
# The tests left out under Wine, with the reasons.
source scripts/wine-skips.sh
filter=$(IFS=:; echo "${skip_emulation[*]}:${skip_wine[*]}")
failed=0
for suite in engine_tests server_tests cli_tests; do
  exe=$(find "$build/tests" -maxdepth 1 -name "$suite.exe")
  echo "== $suite (under Wine)"
  # From the build folder, so that the programs' paths (Z:\...) resolve.
  (cd "$build/tests" && wine "$exe" --gtest_filter="-$filter" --gtest_brief=1) || failed=1
done
wineserver -w
took "Tests under Wine"
[ $failed -eq 0 ] || { echo "Windows tests failed" >&2; exit 1; }

# ---- One input, two systems, the same bytes -------------------------------------------
# ztdb of both builds makes a database with a tree key, a hash key and a
# text field, adds the same records, deletes one and rebuilds every key;
# every file must be equal byte for byte. (A list database is left out: its
# entries and its format file carry the time they were written.)
# ZT_LINUX_ZTDB names a Linux ztdb already built (test.sh passes its own);
# else one is built here.
linux_ztdb=${ZT_LINUX_ZTDB:-}
if [ -z "$linux_ztdb" ]; then
  cmake -S . -B "$build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZT_BUILD_TESTS=OFF -DZT_BUILD_TOOL=OFF >/dev/null
  cmake --build "$build/linux" --target ztdb
  linux_ztdb=$build/linux/cli/ztdb
fi
same=$build/same
rm -rf "$same" && mkdir -p "$same/linux" "$same/windows"
records=$'17\tAnn\t12.5\n-3\tBob\t7\n42\tAnn\t0.25\n5\tCy\t1\n9\tDee\t1e3\n'
make_db() {  # ZTDB FOLDER: the whole sequence with one ztdb
  local ztdb=$1 db=$2/ORDERS
  $ztdb create "$db" ID:5:1:0x81 NAME:4:31:2 AMOUNT:22:1 :3:1 >/dev/null
  printf '%s' "$records" | $ztdb add "$db" >/dev/null
  $ztdb delete "$db" 2 >/dev/null
  $ztdb rebuild "$db" --all-keys >/dev/null
}
make_db "$linux_ztdb" "$same/linux"
make_db "wine $build/cli/ztdb.exe" "$(winepath -w "$same/windows")"
wineserver -w
compared=0
for f in "$same/linux"/*; do
  cmp "$f" "$same/windows/$(basename "$f")"
  compared=$((compared + 1))
done
[ "$(ls "$same/windows" | wc -l)" -eq "$compared" ] || { echo "the file sets differ" >&2; exit 1; }
echo "== $compared database files are the same bytes from Linux and Windows"
took "Byte identity"
echo "== Windows: $SECONDS s"
