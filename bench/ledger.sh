#!/usr/bin/env bash
# Recording an installation of 100, 1,000 and 5,000 small files through the
# install ledger in steps of 256 files, as the installer gives them (each
# step journaled and flushed as one batch before its files are moved into
# place), beside copying the same files with cp and one sync; alternated over the
# rounds (bench/robust.sh), each run removing its own previous output first.
# The aim is the one of a whole install of small files.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
for n in 100 1000 5000; do
  WORK=$CACHE/ledger-$n
  mkdir -p "$WORK"
  "$BIN/bench_ledger" "$WORK" "$n" >/dev/null  # makes the mod's files once
  robust_warm "$WORK/mod"
  ours() { "$BIN/bench_ledger" "$WORK" "$n" | awk '{ print $1 }'; }
  drop_ours() { rm -rf "$WORK/game"; }
  peer() {
    local t0 t1
    t0=$(robust_now)
    cp -r "$WORK/mod" "$WORK/copy"
    sync
    t1=$(robust_now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
  }
  drop_peer() { rm -rf "$WORK/copy"; }
  robust_compare "ledger recording of $n files / cp -r + sync" "<=" 30 ours peer drop_ours drop_peer
  rm -rf "$WORK/game" "$WORK/copy"
done
robust_finish
