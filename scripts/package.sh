#!/usr/bin/env bash
# Builds the Debian package and checks it as a new machine would use it:
# builds examples/hello against a fresh install prefix, installs the .deb,
# builds the example again against the installed package, starts dbsrv from
# its systemd unit's command line as the service's user and talks to it with
# ztdb, then removes the package again. Run as root or with sudo.
#   scripts/package.sh [BUILD_DIR]   (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build-pkg}"
scripts/deps.sh

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/ztdb_*.deb)"
echo "== built $deb"

work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  $sudo dpkg --purge ztdb >/dev/null 2>&1 || true
  $sudo rm -f /var/lib/ztdb/PKGCHECK.*
  rm -rf "$work"
}
trap cleanup EXIT

# The example against a fresh install prefix, not the build tree.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S examples/hello -B "$work/hello" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/hello" >/dev/null
mkdir "$work/data"
"$work/hello/hello" "$work/data" >/dev/null
echo "== the example builds and runs against an install prefix"

# The package on this machine.
$sudo dpkg -i "$deb" >/dev/null
$sudo rm -f /var/lib/ztdb/PKGCHECK.*
ztdb --version
cmake -S examples/hello -B "$work/hello-system" -G Ninja >/dev/null
cmake --build "$work/hello-system" >/dev/null
mkdir "$work/data2"
"$work/hello-system/hello" "$work/data2" >/dev/null
echo "== the example builds and runs against the installed package"

# dbsrv from the unit's command line, with the unit's settings and user.
unit=/usr/lib/systemd/system/dbsrv.service
[ -f "$unit" ] || unit=/lib/systemd/system/dbsrv.service
command="$(sed -n 's/^ExecStart=//p' "$unit")"
user="$(sed -n 's/^User=//p' "$unit")"
conf="$(sed -n 's/^EnvironmentFile=//p' "$unit")"
[ "$($sudo stat -c '%a %U %G' "$conf")" = "640 root dbsrv" ] ||
  { echo "the settings file must be readable by root and the service only" >&2; exit 1; }
set -a
# shellcheck disable=SC1090
. <($sudo cat "$conf")
set +a
[ -n "$ZTDB_CLIENT_KEY" ] || { echo "the package wrote no client key" >&2; exit 1; }
DBSRV_PORT=0  # a free port, so that a running service is left alone
$sudo env DBSRV_ROOT="$DBSRV_ROOT" DBSRV_LISTEN="$DBSRV_LISTEN" DBSRV_PORT="$DBSRV_PORT" \
  ZTDB_CLIENT_KEY="$ZTDB_CLIENT_KEY" runuser -u "$user" -- \
  sh -c "exec $(echo "$command" | sed 's/\${\([A-Z_]*\)}/$\1/g')" >"$work/dbsrv.out" 2>&1 &
server=$!
for _ in $(seq 1 50); do
  grep -q "listening on" "$work/dbsrv.out" && break
  sleep 0.1
done
port="$(sed -n 's/^listening on //p' "$work/dbsrv.out")"
[ -n "$port" ] || { cat "$work/dbsrv.out" >&2; exit 1; }
# The client reads its key from the registry: a user.reg of its own here.
mkdir "$work/registry"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Morlake\\ztdb]\n"ClientKey"="%s"\n' \
  "$ZTDB_CLIENT_KEY" >"$work/registry/user.reg"
export ZTDB_REGISTRY_DIR="$work/registry"
name="ztdb://127.0.0.1:$port/PKGCHECK"
ztdb create "$name" CODE:5:1:2 NAME:4:16 :3:1 >/dev/null
printf '7\tseven\n' | ztdb add "$name" >/dev/null
[ "$(ztdb count "$name" | sed -n 's/^live\t//p')" = 1 ] ||
  { echo "the served database does not count its record" >&2; exit 1; }
[ "$($sudo stat -c %U "$DBSRV_ROOT/PKGCHECK.ztr")" = "$user" ] ||
  { echo "the served files do not belong to the service's user" >&2; exit 1; }
echo "== dbsrv runs from its unit's command line as $user and serves ztdb"
