#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing;
# given package names, those instead (scripts/windows.sh names its own).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev file adduser scdoc lintian
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libasio-dev
  qt6-base-dev libsqlite3-dev sqlite3 xvfb xauth xdotool
  clang-14 libclang-rt-14-dev
)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
