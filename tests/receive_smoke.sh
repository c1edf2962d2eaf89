#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the C example, which has no host runtime, against kivbroker on a free loopback port and
# fails unless it received both messages and printed the counters of its session. Quiet on
# success; on failure shows what the example and the broker printed.
# Usage: receive_smoke.sh KIV_RECEIVE KIVBROKER
set -euo pipefail
example=$1
broker=$2
tmp=$(mktemp -d)
. "$(dirname "$0")/support/kivbroker.sh"
trap 'stop_kivbroker; rm -rf "$tmp"' EXIT
start_kivbroker "$broker" "$tmp" --echo ex.calc

run_quiet kiv_receive "$tmp/out" "$tmp/err" "$example" --queue ex.calc "tcp://127.0.0.1:$port"
# HELLO, SUB and two REQs out; SUBACK, the reply and the publication in; both fetched.
for want in 'reply on method ring: 29 bytes' 'publication: 256 bytes' \
            'one more fetch: no data \(timeout\)' '  frames_sent +4' '  frames_received +3' \
            '  messages_filed +2' '  messages_fetched +2' '  messages_dropped +0' \
            '  links_established +1' '  connect_failures +0'; do
  grep -Eq "^$want\$" "$tmp/out" || { echo "no line '$want':"; cat "$tmp/out"; exit 1; }
done
