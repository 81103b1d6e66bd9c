#!/usr/bin/env bash
# Recording an installation of 100, 1,000 and 5,000 small files through the
# install ledger in steps of 256 files, as the installer gives them (each
# step journaled and flushed as one batch before its files are moved into
# place), beside copying the same files with cp and one sync; alternated over the
# rounds (bench/robust.sh), each run removing its own previous output first.
# The aim is the one of a whole install of small files. Below each figure:
# the flushes of the last recording (files and folders each by itself, and
# batches flushed with one flush of their volume) per file, beside the least
# the recording's promises allow (see bench/ledger.cpp).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
for n in 100 1000 5000; do
  WORK=$CACHE/ledger-$n
  mkdir -p "$WORK"
  "$BIN/bench_ledger" "$WORK" "$n" >/dev/null  # makes the mod's files once
  robust_warm "$WORK/mod"
  ours() { "$BIN/bench_ledger" "$WORK" "$n" >"$WORK/last"; awk '{ print $1 }' "$WORK/last"; }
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
  tr ' ' '\n' <"$WORK/last" | awk -F= '
    $1 == "flushes" { f = $2 } $1 == "syncs" { s = $2 } $1 == "per_file" { p = $2 } $1 == "floor" { fl = $2 }
    $1 == "floor_per_file" { fp = $2 } $1 == "steps" { st = $2 } END {
      printf "  last recording: %s flushes and %s syncs = %s per file; floor %s = %s per file (%s steps)\n", f, s, p, fl, fp, st }'
  rm -rf "$WORK/game" "$WORK/copy" "$WORK/last"
done
robust_finish
