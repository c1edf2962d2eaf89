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

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKIV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$ctest_jobs" --output-on-failure --no-tests=error
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== plain build"
run_suite build/plain
[ "${1:-}" = "--quick" ] && exit 0
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite build/asan -DKIV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
echo "== ThreadSanitizer"
run_suite build/tsan -DKIV_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
