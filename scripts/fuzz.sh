#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each of them for a bounded time, all at once. Fails on any crash, leak, sanitizer
# report, time-out (10 s for one input) or memory blow-up (2 GiB); prints each target's execution
# count.
#
#   scripts/fuzz.sh SECONDS [JOBS]
#
#   SECONDS  how long each target runs (CI: 60; the long run: 7200 or more)
#   JOBS     fuzzing processes per target, sharing one corpus (default 1)
#
# The build goes to build-fuzz (KIV_FUZZ_BUILD_DIR overrides it). The corpus grown by a run stays
# in <build>/corpus/<target> and is used again by the next run; the seeds in fuzz/corpus/<target>
# are only read. A crashing input is left in <build>/artifacts/ and its path printed: replay it
# with <build>/<target> <file>, then make it a unit test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh fuzz

seconds=${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}
jobs=${2:-1}
build=${KIV_FUZZ_BUILD_DIR:-build-fuzz}
targets=(fuzz_protocol fuzz_receive fuzz_parsers fuzz_receive_tls)

CC=clang CXX=clang++ cmake -S . -B "$build" -DKIV_FUZZ=ON -DKIV_SANITIZE=address \
  -DKIV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
# The TLS target exists in a build with TLS only.
[ -x "$build/fuzz_receive_tls" ] || targets=("${targets[@]/fuzz_receive_tls/}")

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts" "$build/logs"
stamp="$build/logs/.started"
touch "$stamp"

pids=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  mkdir -p "$build/corpus/$t"
  # The TLS target's inputs are fuzz_receive's: it seeds from that corpus.
  seeds=fuzz/corpus/${t%_tls}
  for ((j = 0; j < jobs; j++)); do
    # -close_fd_mask=2: the library's own diagnostic lines (malformed frames, broker errors) are
    # expected by the thousand; libFuzzer and the sanitizers still report on their own stream.
    "$build/$t" "$build/corpus/$t" "$seeds" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -reload=1 \
      -close_fd_mask=2 -print_final_stats=1 -seed=$((j + 1)) \
      -artifact_prefix="$build/artifacts/$t-" >"$build/logs/$t.$j.log" 2>&1 &
    pids+=("$!:$t:$j")
  done
done

failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  rest=${entry#*:}
  if ! wait "$pid"; then
    echo "fuzz: ${rest%%:*} (job ${rest#*:}) failed; log: $build/logs/${rest%%:*}.${rest#*:}.log" >&2
    failed=1
  fi
done

for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  execs=0
  for ((j = 0; j < jobs; j++)); do
    log="$build/logs/$t.$j.log"
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    execs=$((execs + ${n:-0}))
    if grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: )|Test unit written to|ERROR: libFuzzer' "$log"; then
      echo "fuzz: $t (job $j) reported a fault:" >&2
      grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 20 >&2
      failed=1
    fi
  done
  printf 'fuzz: %-14s %12d executions in %ss x %d job(s), corpus %d inputs\n' \
    "$t" "$execs" "$seconds" "$jobs" "$(find "$build/corpus/$t" -type f | wc -l)"
done

new_artifacts=$(find "$build/artifacts" -type f -newer "$stamp")
if [ -n "$new_artifacts" ]; then
  echo "fuzz: inputs left by this run:" >&2
  echo "$new_artifacts" >&2
  failed=1
fi
exit "$failed"
