#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite: a plain build, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Fails on any failing test or sanitizer
# report. Usage: scripts/test.sh [--quick]   (--quick: the plain build only)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tests

jobs=$(nproc)
# Most tests wait on the network or the clock rather than the CPU: run more of them than cores.
ctest_jobs=$(( jobs * 3 > 8 ? jobs * 3 : 8 ))
[ "$ctest_jobs" -le 48 ] || ctest_jobs=48

# Every suite's skips, with the reason tests/known_skips gives, for the end of the run. A skip
# that the list does not name fails the run: such a test has not shown that it passes.
skips=$(mktemp)
trap 'rm -f "$skips"' EXIT

run_suite() {
  local name=$1 dir=$2
  shift 2
  cmake -S . -B "$dir" -DKIV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local log="$dir/ctest.log"
  local rc
  set +e
  ctest --test-dir "$dir" -j "$ctest_jobs" --output-on-failure --no-tests=error 2>&1 | tee "$log"
  rc=$? # ctest's status when it failed (pipefail), tee's 0 otherwise
  set -e
  echo "-- $name build" >>"$skips"
  python3 scripts/check_skips.py "$name" "$log" tests/known_skips >>"$skips" 2>&1 || rc=1
  if [ "$rc" -ne 0 ]; then
    cat "$skips"
    exit "$rc"
  fi
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== plain build"
run_suite plain build/plain
if [ "${1:-}" != "--quick" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  run_suite asan build/asan -DKIV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  echo "== ThreadSanitizer"
  run_suite tsan build/tsan -DKIV_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
fi
echo "== skipped tests"
cat "$skips"
