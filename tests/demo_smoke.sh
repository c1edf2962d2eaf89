#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the demo against kivbroker on a free loopback port and fails unless it succeeds. Quiet on
# success; on failure shows what the demo and the broker printed.
# Usage: demo_smoke.sh KIV_DEMO KIVBROKER
set -euo pipefail
demo=$1
broker=$2
tmp=$(mktemp -d)
. "$(dirname "$0")/support/kivbroker.sh"
trap 'stop_kivbroker; rm -rf "$tmp"' EXIT
start_kivbroker "$broker" "$tmp" --echo demo.calc

run_quiet kiv_demo "$tmp/demo.out" "$tmp/demo.err" "$demo" --queue demo.calc "tcp://127.0.0.1:$port"
grep -q '^200 round trips: ' "$tmp/demo.out" || { echo "no round-trip summary:"; cat "$tmp/demo.out"; exit 1; }
grep -q ': not routable$' "$tmp/demo.out" || { echo "no not-routable report:"; cat "$tmp/demo.out"; exit 1; }
# The counters at the end: 200 replies and one publication fetched, one mark, one link.
for want in 'messages_fetched +201' 'marks_stored +1' 'links_established +1' 'messages_dropped +0'; do
  grep -Eq "^  $want\$" "$tmp/demo.out" || { echo "no counter line '$want':"; cat "$tmp/demo.out"; exit 1; }
done
