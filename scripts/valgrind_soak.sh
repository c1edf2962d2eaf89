#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the reconnect soak under valgrind's leak check: 100 reconnects with 10^4 messages by
# default (set KIV_RECONNECTS and KIV_SOAK_MESSAGES for more). Fails on any memory error and on
# any definitely or indirectly lost block. The broker runs as a child process, outside valgrind.
#
#   scripts/valgrind_soak.sh            (build in build/valgrind; KIV_VALGRIND_BUILD_DIR overrides)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KIV_VALGRIND_BUILD_DIR:-build/valgrind}
cmake -S . -B "$build" -DKIV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target test_soak kivbroker -j "$(nproc)"

export KIV_RECONNECTS=${KIV_RECONNECTS:-100}
export KIV_SOAK_MESSAGES=${KIV_SOAK_MESSAGES:-10000}
exec valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --num-callers=30 \
  "$build/tests/test_soak" --gtest_filter='Soak.ReconnectsLeaveNoDescriptorThreadOrHeapBehind'
