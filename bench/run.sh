#!/usr/bin/env bash
# The benchmarks: builds in Release into build-bench, runs every figure --runs times (default 5),
# each run of each figure in a fresh process (the library has one client per process), and prints
# one table: the library's median with min and max, the limit's median from the same runs, their
# ratio and the target. Writes bench/results.json and bench/throughput.svg.
#
#   bench/run.sh [--runs N]   full runs (about 4 minutes for 5 runs)
#   bench/run.sh --smoke      every figure once with tiny windows, well under a minute; its numbers
#                             mean nothing and nothing is judged. Writes into build-bench/smoke/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --runs) runs=$2; shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--runs N]" >&2; exit 2 ;;
  esac
  shift
done

build=build-bench
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target kiv_bench kivbroker; } >"$log" 2>&1; then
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
  mkdir -p "$out"
fi
lines=$build/bench-lines.jsonl
: >"$lines"
figures=(publish receive reqrep idle memory forward)
for run in $(seq 1 "$runs"); do
  for fig in "${figures[@]}"; do
    echo "bench: run $run/$runs: $fig" >&2
    if ! "$build/bench/kiv_bench" "$fig" "${flags[@]}" --broker "$build/kivbroker/kivbroker" \
        >"$build/bench-one.jsonl"; then
      echo "bench: $fig failed" >&2
      exit 1
    fi
    sed "s/^{/{\"run\":$run,/" "$build/bench-one.jsonl" >>"$lines"
  done
done

report=(python3 bench/report.py "$lines" --json "$out/results.json" --markdown "$build/bench-table.md")
[ "$smoke" -eq 1 ] && report+=(--smoke)
"${report[@]}"
python3 bench/plot.py "$out/results.json" "$out/throughput.svg"
echo "bench: wrote $out/results.json, $out/throughput.svg and $build/bench-table.md" >&2
