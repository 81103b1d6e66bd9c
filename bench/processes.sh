#!/usr/bin/env bash
# Process listings: 400 listings through one guard (a change of 200 files),
# beside ps listing the same processes with their command lines (20 runs per
# round), alternated over the rounds (bench/robust.sh). No aim: shown only.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
ours() { "$BIN/bench_processes" 400 | awk '{ print $1 }'; }
peer() {
  local start
  start=$(robust_now)
  for _ in $(seq 1 20); do ps -eo pid,comm,args >/dev/null; done
  awk -v a="$start" -v b="$(robust_now)" 'BEGIN { printf "%.6f\n", (b - a) / 20 }'
}
robust_compare "one process listing / ps -eo pid,comm,args" - - ours peer
read -r per processes first avg <<<"$("$BIN/bench_processes" 400)"
printf '  last run: %.2f ms per listing (%d processes); /proc files and links read per process: first listing %.2f, over 400 listings %.2f\n' \
  "$(echo "$per * 1000" | bc -l)" "$processes" "$first" "$avg"
robust_finish
