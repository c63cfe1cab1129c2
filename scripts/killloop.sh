#!/usr/bin/env bash
# Kills a rebuild or a writer at a random moment, over and over, and checks
# that ztdb still answers right: scripts/killloop.sh BUILD_DIR [ROUNDS]
# (default 200). Not run in CI.
#
# Each round starts a rebuild of every key and two writers (a ztdb add of
# fresh unique values, and a loop of ztdb delete) on one database, sends
# SIGKILL to one of the three after 0-300 ms, lets the others finish, and
# then checks: the tree key's dump holds exactly the live records of the
# record-order dump, the count agrees, and the hash key finds a sample of
# live records under their values and nothing else. Wrong answers are
# printed with the round; the exit status is the number of bad rounds
# (capped at 100).
set -uo pipefail

build="${1:?usage: scripts/killloop.sh BUILD_DIR [ROUNDS]}"
rounds="${2:-200}"
ztdb="$(cd "$build" && pwd)/cli/ztdb"
[[ -x "$ztdb" ]] || { echo "no ztdb in $build/cli" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/DB"
export TMPDIR="$work"

"$ztdb" create "$db" ID:5:1:0x81 CODE:5:1:2 :3:1 >/dev/null || exit 2
for i in $(seq 1 200); do printf '%d\t%d\n' "$i" "$((i % 37))"; done | "$ztdb" add "$db" >/dev/null ||
  exit 2

next=1000  # the next fresh ID
bad=0

# The live records as "ID<TAB>CODE<TAB>status" lines, in the order given.
records() { tail -n +2 | cut -f2-; }

check() {
  local round="$1" wrong=""
  local plain bykey count
  plain="$("$ztdb" dump "$db" 2>&1)" || wrong+="dump failed: $plain"$'\n'
  bykey="$("$ztdb" dump "$db" --key ID 2>&1)" || wrong+="dump --key ID failed: $bykey"$'\n'
  count="$("$ztdb" count "$db" 2>&1)" || wrong+="count failed: $count"$'\n'
  if [[ -z "$wrong" ]]; then
    local want got
    want="$(records <<<"$plain" | sort -n)"
    got="$(records <<<"$bykey")"
    [[ "$want" == "$got" ]] ||
      wrong+="dump --key ID differs from the live records:"$'\n'"$(diff <(echo "$want") <(echo "$got") | head -5)"$'\n'
    local live
    live="$(awk -F'\t' '$1 == "live" { print $2 }' <<<"$count")"
    [[ "$live" == "$(tail -n +2 <<<"$plain" | grep -c .)" ]] ||
      wrong+="count says $live live records, the dump has $(tail -n +2 <<<"$plain" | grep -c .)"$'\n'
    # A few CODE values: the hash finds exactly the live records holding it.
    local code
    for code in $((RANDOM % 37)) $((RANDOM % 37)) $((RANDOM % 37)); do
      want="$(tail -n +2 <<<"$plain" | awk -F'\t' -v c="$code" '$3 == c { print $1 }' | sort -n)"
      got="$("$ztdb" find "$db" "$code" --key CODE 2>/dev/null | tail -n +2 | cut -f1 | sort -n)"
      [[ "$want" == "$got" ]] ||
        wrong+="find CODE $code: records [$(echo $got)], live records holding it [$(echo $want)]"$'\n'
    done
  fi
  if [[ -n "$wrong" ]]; then
    bad=$((bad + 1))
    printf 'round %d (killed %s):\n%s' "$round" "$2" "$wrong"
  fi
}

for round in $(seq 1 "$rounds"); do
  "$ztdb" rebuild "$db" --all-keys >/dev/null 2>&1 &
  rebuild=$!
  for i in $(seq 1 40); do printf '%d\t%d\n' "$((next + i))" "$((RANDOM % 37))"; done |
    "$ztdb" add "$db" >/dev/null 2>&1 &
  adder=$!
  next=$((next + 40))
  (
    for _ in $(seq 1 10); do "$ztdb" delete "$db" "$((RANDOM % 200 + 1))" >/dev/null 2>&1; done
  ) &
  deleter=$!

  sleep "0.$(printf '%03d' $((RANDOM % 300)))"
  case $((RANDOM % 3)) in
    0) victim=rebuild; kill -9 "$rebuild" 2>/dev/null ;;
    1) victim=add; kill -9 "$adder" 2>/dev/null ;;
    2) # the delete running now, and the loop so that it starts no other
      victim=delete
      kill -STOP "$deleter" 2>/dev/null
      for child in $(pgrep -P "$deleter"); do kill -9 "$child" 2>/dev/null; done
      kill -9 "$deleter" 2>/dev/null ;;
  esac
  wait "$rebuild" "$adder" "$deleter" 2>/dev/null
  check "$round" "$victim"
done

echo "$rounds rounds, $bad with wrong answers"
exit $((bad > 100 ? 100 : bad))
