#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs one of them.
#   ./bench.sh [ARGS]          the index rebuild next to SQLite (rebuild_bench)
#   ./bench.sh tovrin [ARGS]   a Tovrin job next to ztdb rebuild (tovrin_bench)
#   ./bench.sh dump [ARGS]     ztdb dump next to sqlite3 -tabs, and the
#                              delete-list rebuild (dump_bench)
#   ./bench.sh add [ARGS]      records added one at a time next to SQLite (add_bench)
#   ./bench.sh load [ARGS]     the load of a data set next to SQLite's import (load_bench)
#   ./bench.sh dbsrv [ARGS]    opens and searches in a large folder dbsrv serves (dbsrv_bench)
# ARGS go to the program: ./bench.sh --n 100000; ./bench.sh tovrin --help.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
program=rebuild_bench
case "${1:-}" in
  tovrin | dump | add | load | dbsrv) program="$1_bench"; shift ;;
esac
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_BENCH=ON \
  -DZT_BUILD_TESTS=OFF -DZT_BUILD_TOOL=ON
cmake --build build-bench --target "$program"
exec build-bench/bench/"$program" "$@"
