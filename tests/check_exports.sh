#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless the shared object exports exactly the functions declared with KIV_API in the
# exported header: no internal name and no C++ symbol may leave it, and none may be missing.
set -euo pipefail
so=$1
header=$2
exported=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' | sort -u)
declared=$(grep -oE '^KIV_API[^(]*\(' "$header" | grep -oE '[a-z_]+ *\($' | tr -d ' (' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported symbols differ from the declared interface:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "exports: $(echo "$exported" | wc -l) kiv_ functions, nothing else"
