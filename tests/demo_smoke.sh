#!/usr/bin/env bash
# Runs the demo against kivbroker on a free loopback port and fails unless it succeeds. Quiet on
# success; on failure shows what the demo and the broker printed.
# Usage: demo_smoke.sh KIV_DEMO KIVBROKER
set -euo pipefail
demo=$1
broker=$2
tmp=$(mktemp -d)
broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$broker" --listen 127.0.0.1:0 --echo demo.calc >"$tmp/broker.out" 2>"$tmp/broker.err" &
broker_pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^kivbroker listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/broker.out")
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "kivbroker did not report its port"; cat "$tmp/broker.err"; exit 1
fi

if ! "$demo" --queue demo.calc "tcp://127.0.0.1:$port" >"$tmp/demo.out" 2>"$tmp/demo.err"; then
  echo "kiv_demo failed:"; cat "$tmp/demo.out" "$tmp/demo.err" "$tmp/broker.err"; exit 1
fi
# The library prints nothing on a session without faults.
if [ -s "$tmp/demo.err" ]; then
  echo "kiv_demo printed on standard error:"; cat "$tmp/demo.err"; exit 1
fi
grep -q '^200 round trips: ' "$tmp/demo.out" || { echo "no round-trip summary:"; cat "$tmp/demo.out"; exit 1; }
grep -q ': not routable$' "$tmp/demo.out" || { echo "no not-routable report:"; cat "$tmp/demo.out"; exit 1; }
