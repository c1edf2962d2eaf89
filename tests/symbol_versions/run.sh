#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the loader makes of the symbol versions: a program built against 0.2 refuses to start
# with a library that has only the 0.1 node, naming the node it lacks, instead of failing at its
# first 0.2 call; a program built against 0.1 starts with the real library. Every program runs
# with LD_BIND_NOW, so that a call missing under its node shows at start-up. Quiet on success.
# Usage: run.sh REAL_LIBRARY_DIR STAND_IN_0.1_DIR PROGRAM_0.1 PROGRAM_0.2 VERSION
set -euo pipefail
real=$1
old=$2
prog01=$3
prog02=$4
version=${5:?usage: run.sh REAL_LIBRARY_DIR STAND_IN_0.1_DIR PROGRAM_0.1 PROGRAM_0.2 VERSION}
export LD_BIND_NOW=1
fail() {
  echo "symbol versions: $*"
  exit 1
}
run() { # run LIBRARY_DIR PROGRAM: stdout and stderr into $out and $err, the status into $rc
  local o e
  o=$(mktemp)
  e=$(mktemp)
  rc=0
  LD_LIBRARY_PATH="$1" "$2" >"$o" 2>"$e" || rc=$?
  out=$(cat "$o")
  err=$(cat "$e")
  rm -f "$o" "$e"
}

for lib in "$old" "$real"; do
  run "$lib" "$prog01"
  [ "$rc" = 0 ] && [ "$out" = idle ] ||
    fail "the 0.1 program with $lib: status $rc, out '$out', err '$err'"
done

run "$real" "$prog02"
[ "$rc" = 0 ] && [ "$out" = "$version idle" ] ||
  fail "the 0.2 program with the real library: status $rc, out '$out', err '$err'"

run "$old" "$prog02"
[ "$rc" != 0 ] || fail "the 0.2 program started with a 0.1 library (out '$out')"
[ -z "$out" ] || fail "the 0.2 program ran before failing: '$out'"
case "$err" in
  *"version \`KIV_0.2' not found"*) ;;
  *) fail "the loader did not name the missing node: '$err'" ;;
esac
