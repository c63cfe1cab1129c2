#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs the index-rebuild benchmark.
# Arguments go to rebuild_bench: ./bench.sh --n 100000; ./bench.sh --help.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_BENCH=ON \
  -DZT_BUILD_TESTS=OFF -DZT_BUILD_TOOL=OFF
cmake --build build-bench --target rebuild_bench
exec build-bench/bench/rebuild_bench "$@"
