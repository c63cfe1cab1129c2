#!/usr/bin/env bash
# Several processes adding, moving and deleting entries of one parent's
# list for longer than the test suite can afford, then the list checked
# against what every writer was told: scripts/listsoak.sh BUILD_DIR [ROUNDS]
# (rounds per writer, default 3000: about a minute on a quiet machine with
# the sanitizers). Not run in CI; the suite runs the same test with 40.
set -euo pipefail

build="${1:?usage: scripts/listsoak.sh BUILD_DIR [ROUNDS]}"
tests="$(cd "$build" && pwd)/tests/engine_tests"
[[ -x "$tests" ]] || { echo "no engine_tests in $build/tests" >&2; exit 2; }
ZT_LIST_SOAK_ROUNDS="${2:-3000}" exec "$tests" \
  --gtest_filter='ListWriters.SeveralProcessesOnOneListLoseNothing'
