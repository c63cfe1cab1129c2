#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test; then the threaded
# parts (the Tovrin job, dbsrv and its client) under ThreadSanitizer, and the
# fuzzers for a short time each (ZT_FUZZ_SECONDS, 20 by default).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build-test -G Ninja -DZT_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$(nproc)"

echo "== ThreadSanitizer: the Tovrin job, dbsrv and its client"
cmake -S . -B build-tsan -G Ninja -DZT_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan --target tool_tests server_tests engine_tests dbsrv
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" \
  -R '^(Job|DbCommands|SessionTest|RemoteDb|RemoteTest|RemoteClientScripted)\.'

echo "== Fuzzers"
scripts/fuzz.sh "${ZT_FUZZ_SECONDS:-20}"
