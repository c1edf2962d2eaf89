#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one of the Julia package's checks under Node. Skipped (77) on a machine without Node;
# fails when the grammar packages were not installed (scripts/setup.sh installs them).
# Usage: run.sh SCRIPT.mjs ARG...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "node not found: the Julia checks cannot run"
  exit 77
fi
if [ ! -f "$here/node_modules/tree-sitter-julia/tree-sitter-julia.wasm" ] ||
   [ ! -f "$here/node_modules/web-tree-sitter/package.json" ]; then
  echo "the grammar packages are not installed: run 'npm install --no-audit --no-fund' in $here"
  exit 1
fi
script=$1
shift
exec node "$here/$script" "$@"
