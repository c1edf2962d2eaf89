#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one of the Julia package's checks under Node. Skipped (77) on a machine without Node or
# without the grammar packages, saying how to get them (scripts/setup.sh tests installs both):
# a packager's build of the library needs neither.
# Usage: run.sh SCRIPT.mjs ARG...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node not found; install Node.js and npm, then run" \
    "'(cd $here && npm install --no-audit --no-fund)'"
  exit 77
fi
if [ ! -f "$here/node_modules/tree-sitter-julia/tree-sitter-julia.wasm" ] ||
   [ ! -f "$here/node_modules/web-tree-sitter/package.json" ]; then
  echo "skipped: the grammar packages are not installed; run" \
    "'(cd $here && npm install --no-audit --no-fund)'"
  exit 77
fi
script=$1
shift
exec node "$here/$script" "$@"
