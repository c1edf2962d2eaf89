# SPDX-License-Identifier: MIT
# Sourced by the shell tests: starts kivbroker on a free loopback port and stops it on exit.
#   start_kivbroker KIVBROKER TMPDIR [OPTIONS...]
# sets broker_pid and port, or prints why not and exits 1. The broker's output goes to
# TMPDIR/broker.out and TMPDIR/broker.err; stop_kivbroker ends it (the caller's EXIT trap).
#   run_quiet NAME OUT ERR COMMAND...
# runs a client against it and exits 1, showing what both printed, unless the client succeeds
# and prints nothing on standard error (the library prints nothing on a session without faults).
broker_pid=""
port=""
broker_err=""

start_kivbroker() {
  local broker=$1 tmp=$2
  shift 2
  broker_err=$tmp/broker.err
  # The background job opens its files after the fork; made here, the first look finds them.
  : >"$tmp/broker.out"
  "$broker" --listen 127.0.0.1:0 "$@" >"$tmp/broker.out" 2>"$broker_err" &
  broker_pid=$!
  for _ in $(seq 200); do
    port=$(sed -n 's/^kivbroker listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/broker.out")
    [ -n "$port" ] && return 0
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "kivbroker did not report its port"; cat "$broker_err"; exit 1
}

stop_kivbroker() {
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  fi
}

run_quiet() {
  local name=$1 out=$2 err=$3
  shift 3
  if ! "$@" >"$out" 2>"$err"; then
    echo "$name failed:"; cat "$out" "$err" "$broker_err"; exit 1
  fi
  if [ -s "$err" ]; then
    echo "$name printed on standard error:"; cat "$err"; exit 1
  fi
}
