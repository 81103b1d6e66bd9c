#!/usr/bin/env bash
# Process listings: 400 listings through one guard (a change of 200 files),
# beside ps listing the same processes with their command lines.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
read -r per processes first avg <<<"$("$BIN/bench_processes" 400)"
start=$(date +%s.%N)
for _ in $(seq 1 20); do ps -eo pid,comm,args >/dev/null; done
ps_per=$(echo "($(date +%s.%N) - $start) / 20" | bc -l)
printf 'process listing: %.2f ms (%d processes); ps -eo pid,comm,args %.2f ms; ratio %.2f\n' \
  "$(echo "$per * 1000" | bc -l)" "$processes" "$(echo "$ps_per * 1000" | bc -l)" "$(echo "$per / $ps_per" | bc -l)"
printf '  /proc files and links read per process: first listing %.2f, over 400 listings %.2f\n' "$first" "$avg"
