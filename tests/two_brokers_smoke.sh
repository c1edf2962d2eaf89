#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the two-client example against two kivbrokers on free loopback ports, each serving the same
# echo queue, and fails unless each client got back its own request, and nothing of the other's,
# from its own broker, and the process's counters summed both freed clients. Quiet on success;
# on failure shows what the example and the brokers printed.
# Usage: two_brokers_smoke.sh KIV_TWO_BROKERS KIVBROKER
set -euo pipefail
example=$1
broker=$2
tmp=$(mktemp -d)
. "$(dirname "$0")/support/kivbroker.sh"
pid_a=""
# stop_kivbroker ends the broker started last; the first one is ended by its pid here.
trap 'stop_kivbroker; broker_pid=$pid_a; stop_kivbroker; rm -rf "$tmp"' EXIT
mkdir "$tmp/a" "$tmp/b"
start_kivbroker "$broker" "$tmp/a" --echo two.calc
pid_a=$broker_pid
port_a=$port
start_kivbroker "$broker" "$tmp/b" --echo two.calc
port_b=$port

show() { cat "$tmp/out" "$tmp/a/broker.err" "$tmp/b/broker.err"; }
run_quiet kiv_two_brokers "$tmp/out" "$tmp/err" "$example" --queue two.calc \
  "tcp://127.0.0.1:$port_a" "tcp://127.0.0.1:$port_b"
# Each request is {"method":"add","args":[N,N+1],"from":"X"}: 40 bytes, back twice on its own
# client. The process's counters come after both clients were freed: two links, four messages.
for want in "a: connected to tcp://127.0.0.1:$port_a" "b: connected to tcp://127.0.0.1:$port_b" \
            'a: reply on method ring: 40 bytes, its own request' 'a: publication: 40 bytes, its own request' \
            'b: reply on method ring: 40 bytes, its own request' 'b: publication: 40 bytes, its own request' \
            'a: nothing more: no data \(timeout\)' 'b: nothing more: no data \(timeout\)' \
            'a: messages filed: 2' 'b: messages filed: 2' 'default client: idle' \
            '  messages_filed +4' '  messages_fetched +4' '  messages_dropped +0' \
            '  links_established +2' '  connect_failures +0'; do
  grep -Eq "^$want\$" "$tmp/out" || { echo "no line '$want':"; show; exit 1; }
done
# Each broker saw one client: the two links went to the two brokers, not both to one.
for b in a b; do
  n=$(grep -c 'client [0-9]* connected from' "$tmp/$b/broker.err" || true)
  [ "$n" = 1 ] || { echo "broker $b saw $n clients, not 1:"; show; exit 1; }
done
