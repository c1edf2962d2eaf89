#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks: builds in Release into build-bench, runs every figure --runs times (default 5),
# each run of each figure in a fresh process (no figure inherits another's threads or memory),
# and prints one table: the library's median with min and max, the limit's median from the same
# runs, their ratio and the target. Writes bench/results.json and bench/throughput.svg.
#
#   bench/run.sh [--runs N]   full runs (about 6 minutes for 5 runs)
#   bench/run.sh --smoke      every figure once with tiny windows, well under a minute; its numbers
#                             mean nothing and one thing only is judged: 8 publishing threads
#                             must reach 2 x one thread's rate (their frames are combined), else
#                             the run fails. Writes into build-bench/smoke/.
#   bench/run.sh --out DIR    writes results.json and throughput.svg into DIR instead (a trial
#                             run that leaves the committed results alone)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
smoke=0
outdir=
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --runs) runs=$2; shift ;;
    --out) outdir=$2; shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--runs N] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done

build=build-bench
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target kiv_bench kiv_bench_nostats kivbroker; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench: build failed" >&2
  exit 1
fi

flags=()
out=bench
if [ "$smoke" -eq 1 ]; then
  runs=1
  flags=(--smoke)
  out=$build/smoke
fi
[ -n "$outdir" ] && out=$outdir
mkdir -p "$out"
lines=$build/bench-lines.jsonl
: >"$lines"
# Each entry: the bench binary, the figure, and its own arguments. kiv_bench_nostats is the same
# bench on a copy of the library that counts nothing (its sides are "lib_nostats"): run right
# after the counting one, its publish and receive figures show what counting costs.
figures=("kiv_bench publish" "kiv_bench_nostats publish --lib-only"
         "kiv_bench receive" "kiv_bench_nostats receive --lib-only"
         "kiv_bench reqrep" "kiv_bench rings" "kiv_bench idle" "kiv_bench wake"
         "kiv_bench errflood" "kiv_bench memory" "kiv_bench forward"
         "kiv_bench fanout" "kiv_bench markstorm" "kiv_bench ringhash" "kiv_bench ringmem"
         "kiv_bench clients_idle" "kiv_bench clients_reqrep" "kiv_bench clients_parallel"
         "kiv_bench clients_churn"
         # Batches, publishing threads and the fetch spin.
         "kiv_bench batch" "kiv_bench pubthreads" "kiv_bench spin"
         # The one-call path: write-behind publishing (batch fetch is in the receive figure).
         "kiv_bench buffered" "kiv_bench buffered_latency"
         # Links over TLS beside plain TCP.
         "kiv_bench tls")
# A figure that fails is reported and the run goes on, so that one fault does not cost the other
# figures; the table then lists its rows as missed, and run.sh ends with status 1.
failed=()
for run in $(seq 1 "$runs"); do
  for entry in "${figures[@]}"; do
    read -r bin fig args <<<"$entry"
    echo "bench: run $run/$runs: $bin $fig" >&2
    # shellcheck disable=SC2086 # args are words
    if ! "$build/bench/$bin" "$fig" $args "${flags[@]}" --broker "$build/kivbroker/kivbroker" \
        >"$build/bench-one.jsonl"; then
      echo "bench: $bin $fig failed" >&2
      failed+=("run $run: $bin $fig")
    fi
    sed "s/^{/{\"run\":$run,/" "$build/bench-one.jsonl" >>"$lines"
  done
done

report=(python3 bench/report.py "$lines" --json "$out/results.json" --markdown "$build/bench-table.md")
[ "$smoke" -eq 1 ] && report+=(--smoke)
report_rc=0
"${report[@]}" || report_rc=$?
python3 bench/plot.py "$out/results.json" "$out/throughput.svg"
echo "bench: wrote $out/results.json, $out/throughput.svg and $build/bench-table.md" >&2
[ "$report_rc" -eq 0 ] || exit "$report_rc"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'bench: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
