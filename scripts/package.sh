#!/usr/bin/env bash
# Builds the Debian packages (libztdb-dev, ztdb, ztdb-server, tovrin) and
# checks them as a new machine would use them: lintian without an error or a
# warning; examples/hello built against a fresh install prefix; the packages
# installed, the example built again against them with CMake and with
# pkg-config alone; the manual pages, the completion and the service's
# sandbox; dbsrv started from its systemd unit's command line as the
# service's user and used by ztdb; then the packages purged and the machine
# checked for leftovers. Run as root or with sudo.
#   scripts/package.sh [BUILD_DIR]   (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-pkg}"
scripts/deps.sh

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# ztdb first: before 1.0.0-1 it held every file, and the others break an old
# one, which dpkg -i upgrades only in the order given.
packages=(ztdb libztdb-dev ztdb-server tovrin)

# Below /usr, so that the libraries go to the multiarch folder; with the
# hardening Debian builds its packages with.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=()
for p in "${packages[@]}"; do
  debs+=("$(ls "$build/${p}_"*.deb)")
done
echo "== built ${debs[*]}"

# Informational tags are allowed; lintian's note about running as root is not
# a finding.
lintian --fail-on error,warning "${debs[@]}" 2> >(grep -v 'root privileges' >&2)
echo "== lintian: no error, no warning"

work="$(mktemp -d)"
server=""
purge() {
  $sudo dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
}
cleanup() {
  [ -n "$server" ] && $sudo kill "$server" 2>/dev/null || true
  purge
  rm -rf "$work"
}
trap cleanup EXIT

# The example against a fresh install prefix, not the build tree; and a
# program of one file with nothing but pkg-config's answer.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S examples/hello -B "$work/hello" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/hello" >/dev/null
mkdir "$work/data"
"$work/hello/hello" "$work/data" >/dev/null
echo "== the example builds and runs against an install prefix"

# The packages on this machine.
$sudo dpkg -i "${debs[@]}" >/dev/null
ztdb --version
cmake -S examples/hello -B "$work/hello-system" -G Ninja >/dev/null
cmake --build "$work/hello-system" >/dev/null
mkdir "$work/data2"
"$work/hello-system/hello" "$work/data2" >/dev/null
echo "== the example builds and runs against the installed packages"

case "$(pkg-config --cflags ztdb)" in
  *include/ztdb*) echo "pkg-config puts include/ztdb on the include path" >&2; exit 1 ;;
esac
# shellcheck disable=SC2046
c++ -o "$work/hello-pc" examples/hello/hello.cpp $(pkg-config --cflags --libs ztdb)
mkdir "$work/data3"
"$work/hello-pc" "$work/data3" >/dev/null
echo "== a program builds with pkg-config alone and includes <ztdb/ztdb.h>"

for page in ztdb dbsrv tovrin; do
  MANPAGER=cat MANWIDTH=80 man "$page" 2>/dev/null | grep -q "^NAME" ||
    { echo "man $page shows no page" >&2; exit 1; }
done
# The completion as bash loads it: commands, option values, and database
# names without the extension.
mkdir "$work/completion"
touch "$work/completion/ORDERS.zt" "$work/completion/ORDERS.ztr" "$work/completion/notes.txt"
completed="$(cd "$work/completion" && bash -c '
  . /usr/share/bash-completion/completions/ztdb
  try() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _ztdb; echo "${COMPREPLY[*]}"; }
  try ztdb du; try ztdb dump O; try ztdb find ORDERS --format ""')"
[ "$completed" = "$(printf 'dump\nORDERS\ntsv csv json')" ] ||
  { printf 'the completion gives:\n%s\n' "$completed" >&2; exit 1; }
echo "== man ztdb, man dbsrv, man tovrin; the completion of ztdb"

unit=/usr/lib/systemd/system/dbsrv.service
[ -f "$unit" ] || unit=/lib/systemd/system/dbsrv.service
[ -L /etc/systemd/system/multi-user.target.wants/dbsrv.service ] ||
  { echo "the package did not enable the service" >&2; exit 1; }
exposure="$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for dbsrv.service: \([0-9.]*\).*/\1/p')"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e < 3.0) }' ||
  { echo "the service's exposure is '$exposure', not under 3.0" >&2; exit 1; }
echo "== the service is enabled; systemd-analyze security: exposure $exposure"

# dbsrv from the unit's command line, with the unit's settings and user.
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
  grep -qs "listening on" "$work/dbsrv.out" && break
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
$sudo kill "$server"
wait "$server" 2>/dev/null || true
server=""

# Purged, the packages leave nothing behind: no folder, settings, user,
# group or enablement of the service.
purge
leftovers="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  grep -v 'not-installed' || true)"
for path in /var/lib/ztdb /etc/ztdb /usr/share/ztdb /etc/systemd/system/dbsrv.service \
  /etc/systemd/system/multi-user.target.wants/dbsrv.service \
  /var/lib/systemd/deb-systemd-helper-enabled/dbsrv.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/dbsrv.service; do
  [ -e "$path" ] || [ -L "$path" ] && leftovers+=" $path"
done
getent passwd dbsrv >/dev/null && leftovers+=" user dbsrv"
getent group dbsrv >/dev/null && leftovers+=" group dbsrv"
[ -z "$leftovers" ] || { echo "purging left:$leftovers" >&2; exit 1; }
echo "== purged: nothing left behind"
