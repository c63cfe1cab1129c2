#!/usr/bin/env bash
# The Windows build: installs what is missing (mingw-w64, Wine, NSIS, Xvfb,
# the sources of GoogleTest, CLI11 and Asio), cross-compiles the engine,
# ztdb, dbsrv, Tovrin's Win32 window and the test suites as .exe files into
# build-win/, runs the tests under Wine (the window's with a display, Xvfb),
# checks that a database written by the Windows ztdb is byte for byte the one
# the Linux ztdb writes, and builds build-win/ztdb-VERSION-setup.exe, which it
# installs and uninstalls silently under Wine.
#
#   scripts/windows.sh            everything
#   scripts/windows.sh --build    install and build only
#   ZT_LINUX_ZTDB=PATH            the Linux ztdb to compare with (else built)
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
          libcli11-dev libasio-dev nsis xvfb xauth xdotool)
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
  -DZT_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BUILD_TOOL=ON
cmake --build "$build" --target ztdb dbsrv engine_tests server_tests cli_tests \
  tovrin tool_win_tests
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

# ==== Tovrin's window under Wine, on a display =================================
# Xvfb picks a free display and says which; it ends with this script.
xvfb_pid=""
stop_xvfb() {
  [ -z "$xvfb_pid" ] && return
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_xvfb EXIT
display_file=$build/xvfb-display
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$display_file")
# Wine's desktop process of the headless runs above has no display driver,
# and a program started while it lingers would have none either.
wineserver -k 2>/dev/null || true
echo "== tool_win_tests (under Wine, display $DISPLAY)"
(cd "$build/tests/tool" && wine ./tool_win_tests.exe --gtest_brief=1) >"$build/tool_win_tests.log" 2>&1 \
  || { cat "$build/tool_win_tests.log"; echo "Windows window tests failed" >&2; exit 1; }
grep -E '^\[ *(PASSED|FAILED) *\]' "$build/tool_win_tests.log"
wineserver -w
took "Window tests under Wine"

# ==== The installer ===============================================================
# makensis packs tovrin.exe, ztdb.exe and dbsrv.exe; the setup is installed
# silently into a chosen folder, its programs run from there, and the
# uninstaller must leave neither files, the shortcut nor its registry key.
version=$(sed -n 's/^project(ztdb VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
setup=$build/ztdb-$version-setup.exe
bin=$build/setup-bin
rm -rf "$bin" && mkdir -p "$bin"
cp "$build/tool/win/tovrin.exe" "$build/cli/ztdb.exe" "$build/server/dbsrv.exe" "$bin/"
# Without their debugging sections: a twentieth of the size, and makensis
# packs them in seconds.
x86_64-w64-mingw32-strip "$bin"/*.exe
makensis -V2 -DVERSION="$version" -DBIN="$bin" -DOUT="$setup" packaging/windows/ztdb.nsi
echo "== $(basename "$setup"): $(stat -c %s "$setup") bytes"
took "Installer"

target='C:\ztdb-setup-check'
target_unix=$(winepath -u "$target")
rm -rf "$target_unix"
wine "$setup" /S "/D=$target"
wineserver -w
for exe in tovrin.exe ztdb.exe dbsrv.exe uninstall.exe; do
  [ -f "$target_unix/$exe" ] || { echo "the setup did not install $exe" >&2; exit 1; }
done
wine "$target\ztdb.exe" --version | tr -d '\r' | grep -q "$version" \
  || { echo "the installed ztdb.exe does not say $version" >&2; exit 1; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ztdb'
wine reg query "$uninstall_key" /v UninstallString >/dev/null 2>&1 \
  || { echo "the uninstaller is not registered" >&2; exit 1; }
shortcut=$(winepath -u 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Tovrin.lnk')
[ -f "$shortcut" ] || { echo "no Start-menu shortcut" >&2; exit 1; }
# Tovrin from the installed folder, driven by the keyboard alone: a data
# folder registered as the one application, chosen with the arrow key, All
# Databases (Alt+D), All Keys (Alt+K), Tovrin (Alt+T). The database made by
# the Windows ztdb above, without its key files, must come back byte for
# byte as the Linux ztdb rebuilt it; then Esc closes the window.
keyboard=$build/keyboard
rm -rf "$keyboard" && mkdir -p "$keyboard"
cp "$same/windows"/* "$keyboard/"
rm -f "$keyboard"/ORDERS.t01 "$keyboard"/ORDERS.h01
wine reg delete 'HKLM\Software\Morlake' /f >/dev/null 2>&1 || true
wine reg add 'HKLM\Software\Morlake\KEYBOARD\Paths' /v Server /d "$(winepath -w "$keyboard")" /f >/dev/null
wine "$target\tovrin.exe" &
tovrin_pid=$!
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Tovrin$' | head -1 || true)
[ -n "$window" ] || { echo "the installed tovrin.exe showed no window" >&2; exit 1; }
xdotool windowfocus --sync "$window"
xdotool key Down alt+d alt+k alt+t
same_as_linux() {
  for f in "$same/linux"/*; do cmp -s "$f" "$keyboard/$(basename "$f")" || return 1; done
}
rebuilt=0
for _ in $(seq 600); do
  if same_as_linux; then rebuilt=1; break; fi
  kill -0 $tovrin_pid 2>/dev/null || break
  sleep 0.1
done
[ $rebuilt -eq 1 ] || { echo "Tovrin, driven by the keyboard, did not rebuild the keys" >&2; exit 1; }
echo "== Tovrin, driven by the keyboard alone, rebuilt every key as ztdb does"
# Asked to close (WM_CLOSE), the idle window ends the program.
wine taskkill /IM tovrin.exe >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 $tovrin_pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $tovrin_pid 2>/dev/null; then echo "Tovrin did not close" >&2; exit 1; fi
wineserver -w
wine "$target\uninstall.exe" /S
wineserver -w
if [ -e "$target_unix" ] || [ -e "$shortcut" ] || wine reg query "$uninstall_key" >/dev/null 2>&1; then
  echo "the uninstaller left something behind" >&2; exit 1
fi
wineserver -w
echo "== the setup installs, runs and uninstalls under Wine"
took "Installer under Wine"
echo "== Windows: $SECONDS s"
