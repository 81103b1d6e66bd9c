#!/usr/bin/env bash
# Recording an installation of 100, 1,000 and 5,000 small files through the
# install ledger (journal written twice per file, each write flushed), beside
# copying the same files with cp and one sync.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
for n in 100 1000 5000; do
  WORK=$CACHE/ledger-$n
  mkdir -p "$WORK"
  out=$("$BIN/bench_ledger" "$WORK" "$n")
  ours=${out% *}
  journal=${out#* }
  rm -rf "$WORK/copy"
  sync
  start=$(date +%s.%N)
  cp -r "$WORK/mod" "$WORK/copy"
  sync
  end=$(date +%s.%N)
  peer=$(echo "$end - $start" | bc -l)
  printf '%5d files: ledger %.3f s (%.2f ms per file, last journal %d bytes); cp + sync %.3f s; ratio %.1f\n' \
    "$n" "$ours" "$(echo "$ours * 1000 / $n" | bc -l)" "$journal" "$peer" "$(echo "$ours / $peer" | bc -l)"
  rm -rf "$WORK/game" "$WORK/copy"
done
