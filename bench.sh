#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs one of them.
#   ./bench.sh [ARGS]          the index rebuild next to SQLite (rebuild_bench)
#   ./bench.sh tovrin [ARGS]   a Tovrin job next to ztdb rebuild (tovrin_bench)
#   ./bench.sh load [ARGS]     the load of a data set next to SQLite's import (load_bench)
# ARGS go to the program: ./bench.sh --n 100000; ./bench.sh tovrin --help.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
program=rebuild_bench
if [[ "${1:-}" == tovrin ]]; then
  program=tovrin_bench
  shift
elif [[ "${1:-}" == load ]]; then
  program=load_bench
  shift
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_BENCH=ON \
  -DZT_BUILD_TESTS=OFF -DZT_BUILD_TOOL=ON
cmake --build build-bench --target "$program"
exec build-bench/bench/"$program" "$@"
