#!/usr/bin/env bash
# The Windows build: installs what is missing (mingw-w64, Wine, the sources of
# GoogleTest, CLI11 and Asio), cross-compiles the engine, ztdb, dbsrv and the
# engine, server and CLI test suites as .exe files into build-win/, runs the
# tests under Wine without a display, and checks that a database written by
# the Windows ztdb is byte for byte the one the Linux ztdb writes.
#
#   scripts/windows.sh            everything
#   scripts/windows.sh --build    install and build only
#
# Tovrin is not built: Debian has no Qt for mingw.
set -euo pipefail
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
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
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
