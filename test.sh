#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test; then the threaded
# parts (the Tovrin job, dbsrv and its client) under ThreadSanitizer, and the
# fuzzers for a short time each (ZT_FUZZ_SECONDS, 20 by default); the
# Debian package, installed and tried (scripts/package.sh); last the Windows
# build and its tests under Wine (scripts/windows.sh; ZT_SKIP_WINDOWS=1 leaves
# it out).
set -euo pipefail
cd "$(dirname "$0")"
# Each part says how long it took, so that the run's budget stays visible.
stage_start=$SECONDS
took() { echo "== $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }
scripts/deps.sh
took "Installing"
cmake -S . -B build-test -G Ninja -DZT_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test
took "Building (sanitizers)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
took "Tests (sanitizers)"

echo "== ThreadSanitizer: the Tovrin job, dbsrv and its client"
cmake -S . -B build-tsan -G Ninja -DZT_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan --target tool_tests server_tests engine_tests dbsrv
took "Building (ThreadSanitizer)"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" \
  -R '^(Job|DbCommands|SessionTest|RemoteDb|RemoteTest|RemoteClientScripted)\.'
took "Tests (ThreadSanitizer)"

echo "== Fuzzers"
scripts/fuzz.sh "${ZT_FUZZ_SECONDS:-20}"
took "Fuzzers"

echo "== The Debian package, the installed library and the service"
scripts/package.sh
took "Package"

if [ "${ZT_SKIP_WINDOWS:-}" != 1 ]; then
  echo "== Windows: the build under mingw-w64, its tests under Wine, the same bytes"
  # The byte check compares with the ztdb built above instead of building one.
  ZT_LINUX_ZTDB=$PWD/build-test/cli/ztdb scripts/windows.sh
  took "Windows"
fi
echo "== All parts: $SECONDS s"
