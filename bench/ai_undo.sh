#!/usr/bin/env bash
# The repair history (every file of every listed change hashed, every saved
# copy proved) of 20 AI repairs and two OpenIV installations of 1 GiB each,
# beside sha256sum of the same game files and saved copies. Set
# VINTREL_BENCH_OIV_MIB to change the size of the installations.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
WORK=$CACHE/ai_undo
MIB=${VINTREL_BENCH_OIV_MIB:-1024}
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$BIN/bench_ai_undo" setup "$WORK" 20 "$MIB" 2 >"$WORK/files.txt"
count=$(wc -l <"$WORK/files.txt")
bytes=$(xargs -d '\n' stat -c %s <"$WORK/files.txt" | paste -sd+ | bc)
# Both read the files from the page cache: one warm-up read first.
xargs -d '\n' cat <"$WORK/files.txt" >/dev/null
. "$(dirname "$0")/robust.sh"
ours() { "$BIN/bench_ai_undo" history "$WORK" 1; }
peer() { robust_timed xargs -d '\n' sha256sum <"$WORK/files.txt"; }
printf 'repair history, %d files, %.2f GiB\n' "$count" "$(echo "$bytes / 1073741824" | bc -l)"
robust_compare "repair history / sha256sum of the same files" - - ours peer
robust_finish
