#!/usr/bin/env bash
# Runs the tests that start a second process or a server N times in a row
# (default 20) and stops at the first failure, to find tests that fail now
# and then.
#
#   scripts/repeat.sh [N]              Linux: the sanitizer build (build-test)
#   scripts/repeat.sh --wine [N]       Windows: the mingw build (build-win),
#                                      under Wine; scripts/windows.sh --build first
#   ZT_REPEAT_FILTER=PATTERN           other tests instead (a gtest filter)
set -euo pipefail
cd "$(dirname "$0")/.."
wine_run=0
if [ "${1:-}" = --wine ]; then wine_run=1; shift; fi
runs=${1:-20}
case "$runs" in ''|*[!0-9]*) echo "usage: scripts/repeat.sh [--wine] [N]" >&2; exit 2 ;; esac

# The suites that fork or spawn: a real dbsrv, a process holding a lock, a
# child killed at a chosen file operation, writers racing in children.
suites=(AddRemote AddWithLog CommandLine ListsFromTheCommandLine Update UpdateRemote
        RemoteZtdb ChangeLog ChangeLogText CrashTest LoadKillTest Database DbFile
        ListRebuild ListRebuildMethods Records RemoteConnect RemoteMessage RemoteReplies
        RemoteTest RemoteDb RemoteClientScripted BeneathTest BudgetTest BufferBudget
        LimitsTest)
filter=${ZT_REPEAT_FILTER:-$(printf '%s.*:' "${suites[@]}")}

if [ $wine_run -eq 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  for suite in engine_tests server_tests cli_tests; do
    echo "== $suite, $runs runs"
    (cd build-test/tests && ./$suite --gtest_filter="$filter" --gtest_repeat="$runs" \
       --gtest_break_on_failure=0 --gtest_brief=1 --gtest_fail_fast=1)
  done
else
  build=$PWD/build-win
  export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  fi
  source scripts/wine-skips.sh
  skips=$(IFS=:; echo "${skip_emulation[*]}:${skip_wine[*]}")
  for suite in engine_tests server_tests cli_tests; do
    echo "== $suite under Wine, $runs runs"
    (cd "$build/tests" && wine ./$suite.exe --gtest_filter="$filter-$skips" --gtest_repeat="$runs" \
       --gtest_brief=1 --gtest_fail_fast=1)
  done
  wineserver -w
fi
echo "== $runs runs passed"
