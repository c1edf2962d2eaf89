#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project in Release (into ./build-demo, without the tests), starts kivbroker on a
# free loopback port with an echo host on the demo's queue, runs the demo against it, restarts
# the broker while the demo watches the link come back, and stops the broker.
#
#   scripts/demo.sh [tcp://host:port]
#
# With a URL, as the argument or in KIV_URL, nothing is started: the demo runs against that
# broker (whose queue demo.calc must answer like the echo host, see examples/demo.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo

build=build-demo
queue=demo.calc
url=${1:-${KIV_URL:-}}

if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$build" -j "$(nproc)"; } >"$build.log" 2>&1; then
  tail -n 30 "$build.log"
  echo "demo: the build failed (the whole log is in $build.log)"
  exit 1
fi
rm -f "$build.log"
demo="$build/examples/kiv_demo"
broker="$build/kivbroker/kivbroker"

if [ -n "$url" ]; then
  exec "$demo" --queue "$queue" "$url"
fi

tmp=$(mktemp -d)
broker_pid=""
stop_broker() {
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  fi
}
trap 'stop_broker; rm -rf "$tmp"' EXIT

# Starts the broker on port $1 (0: a free one) and sets broker_pid and port.
start_broker() {
  : >"$tmp/broker.out"
  "$broker" --listen "127.0.0.1:$1" --echo "$queue" >"$tmp/broker.out" 2>"$tmp/broker.err" &
  broker_pid=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^kivbroker listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/broker.out")
    [ -n "$port" ] && return 0
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$tmp/broker.err"
  echo "demo: kivbroker did not start"
  exit 1
}

start_broker 0
echo "demo: kivbroker listening on 127.0.0.1:$port, echo host on $queue"

# The demo's lines pass through; once it watches the status phrase (its first phrase line),
# the broker is stopped and started again on the same port.
status=1
watching=0
while IFS= read -r line; do
  case "$line" in
    "demo-exit-status "*) status=${line#demo-exit-status }; continue ;;
  esac
  printf '%s\n' "$line"
  case "$watching:$line" in
    "0:waiting up to "*) watching=1 ;;
    "1:  "*" ms  "*)
      watching=2
      sleep 0.2
      echo "demo: stopping kivbroker"
      stop_broker
      sleep 0.5
      start_broker "$port"
      echo "demo: kivbroker started again on 127.0.0.1:$port"
      ;;
  esac
done < <("$demo" --queue "$queue" --watch-restart 30 "tcp://127.0.0.1:$port"; echo "demo-exit-status $?")

stop_broker
exit "$status"
