#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS
# (default 30): scripts/fuzz.sh [SECONDS]. New inputs go to
# build-fuzz/corpus/NAME; the seeds in tests/fuzz/corpus/NAME stay as they are.
# A crash, a leak or a hang (over 10 s for one input) fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
scripts/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZT_FUZZ=ON -DZT_BUILD_TESTS=OFF -DZT_BUILD_TOOL=OFF >/dev/null
cmake --build build-fuzz --target fuzz_format fuzz_dbsrv_request fuzz_client_reply fuzz_verify
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for name in format dbsrv_request client_reply verify; do
  mkdir -p "build-fuzz/corpus/$name"
  echo "== fuzz_$name for ${seconds}s"
  TMPDIR="$scratch" "build-fuzz/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    "build-fuzz/corpus/$name" "tests/fuzz/corpus/$name" 2>&1 | tail -n 12
done
