#!/usr/bin/env bash
# Installs what is missing, builds, makes the demo data folder and shows it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF
cmake --build build
demo=demo-data
rm -rf "$demo"
build/demo/make_demo "$demo"
for db in "$demo"/*.zt; do
  echo "== ${db%.zt}"
  build/cli/ztdb schema "${db%.zt}"
done
