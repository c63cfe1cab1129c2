#!/usr/bin/env bash
# Esc on a real X server (Xvfb, keys from xdotool): with the Application,
# Database or Key list open it closes the list and the window stays; with
# no list open it closes the window, and the program ends with 0.
#
#   tovrin_xvfb_test.sh TOVRIN ZTDB
set -euo pipefail
tovrin=$1 ztdb=$2
for tool in Xvfb xdotool; do
  command -v $tool >/dev/null || { echo "$tool is missing: run scripts/deps.sh" >&2; exit 1; }
done
work=$(mktemp -d)
xvfb=""; app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A data folder with one database of two keys, registered as SALES.
mkdir -p "$work/data" "$work/registry"
"$ztdb" create "$work/data/ORDERS" ID:5:1:0x81 NAME:4:31:2 :3:1 >/dev/null
printf 'REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"Server"="%s"\n' \
  "$work/data" > "$work/registry/machine.reg"

# The server picks a free display and says which.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
export ZTDB_REGISTRY_DIR=$work/registry QT_QPA_PLATFORM=xcb
# The platform's libraries keep some memory to the end.
ASAN_OPTIONS=detect_leaks=0 "$tovrin" 2>"$work/log" &
app=$!
window=$(timeout 20 xdotool search --sync --name '^Tovrin$' | head -1)
xdotool windowfocus --sync "$window"

visible() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
alive() {
  kill -0 "$app" 2>/dev/null || { echo "Tovrin ended" >&2; cat "$work/log" >&2; exit 1; }
}
# True once the number of visible windows compares as asked, within about
# the seconds given.
visible_within() {  # SECONDS TEST COUNT
  for _ in $(seq $(($1 * 10))); do
    [ "$(visible)" "$2" "$3" ] && return 0
    alive
    sleep 0.1
  done
  return 1
}
shown=$(visible)
esc_on_open_list() {  # NAME
  # The window takes keys once the toolkit has seen it get the focus, which
  # no X event tells: the first key may be lost, so it is sent again.
  local tries=0
  until xdotool key alt+Down && visible_within 3 -gt "$shown"; do
    tries=$((tries + 1))
    [ $tries -lt 10 ] || { echo "the $1 list did not open" >&2; exit 1; }
  done
  xdotool key Escape
  visible_within 30 -eq "$shown" || { echo "the $1 list did not close" >&2; exit 1; }
  alive
  echo "ok: Esc with the $1 list open closed the list"
}
esc_on_open_list Application
xdotool key Down          # SALES
xdotool key Tab Down      # ORDERS
esc_on_open_list Database
xdotool key Tab Tab Tab Tab   # past the status, timer and All Databases
esc_on_open_list Key

# The list's Esc left the program running: now Esc closes it.
kill -0 "$app"
xdotool key Escape
for _ in $(seq 200); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app" 2>/dev/null; then echo "Esc did not close the window" >&2; exit 1; fi
wait "$app"
app=""
echo "ok: Esc with no list open closed the window"
