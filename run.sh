#!/usr/bin/env bash
# Installs what is missing, builds, makes the demo data folder with its
# registry, and opens Tovrin on it. Without a display it rebuilds the demo
# databases with ztdb instead.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF
cmake --build build

demo="$PWD/demo-data"
rm -rf "$demo"
build/demo/make_demo "$demo/data" --registry "$demo/registry"
export ZTDB_REGISTRY_DIR="$demo/registry"

for format in "$demo"/data/*.zt; do
  db="${format%.zt}"
  echo "== $(basename "$db")"
  build/cli/ztdb schema "$db"
done

if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then
  echo "Opening Tovrin on the demo application DEMO ($demo/data)"
  exec build/tool/tovrin
fi

echo "No display: rebuilding the demo databases with ztdb"
for format in "$demo"/data/*.zt; do
  build/cli/ztdb rebuild "${format%.zt}" --all-keys
done
