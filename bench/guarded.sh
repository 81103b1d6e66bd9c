#!/usr/bin/env bash
# Guarded changes: 2,000 small files restored (preview and run) from a
# snapshot of 100,000 entries beside rsync -a --files-from + sync, and one
# large file replaced by a guarded change (file restore; OpenIV installation
# of mods/update/update.rpf) beside cp + sync.
# VINTREL_BENCH_GUARDED_MIB sets the large file's size (default 2048).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
WORK=$CACHE/guarded
MIB=${VINTREL_BENCH_GUARDED_MIB:-2048}
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }

out=$("$BIN/bench_guarded" restore "$WORK/ours" 100000 2000)
preview=${out% *}
run=${out#* }
rm -rf "$WORK/ours"

# The peer: the same 2,000 files copied back with rsync from a snapshot folder.
mkdir -p "$WORK/peer/snap" "$WORK/peer/game"
: >"$WORK/peer/list"
for i in $(seq 0 1999); do
  rel="plugins/set$((i % 20))/file$i.dll"
  mkdir -p "$WORK/peer/snap/$(dirname "$rel")" "$WORK/peer/game/$(dirname "$rel")"
  head -c 4096 /dev/zero | tr '\0' 'n' >"$WORK/peer/snap/$rel"
  head -c 4096 /dev/zero | tr '\0' 'o' >"$WORK/peer/game/$rel"
  echo "$rel" >>"$WORK/peer/list"
done
sync
start=$(now)
rsync -a --files-from="$WORK/peer/list" "$WORK/peer/snap/" "$WORK/peer/game/"
sync
peer=$(echo "$(now) - $start" | bc -l)
rm -rf "$WORK/peer"
printf '2000 files from a 100000-entry snapshot: preview %.3f s, restore %.3f s; rsync+sync %.3f s; ratio %.2f (restore), %.2f (preview+restore)\n' \
  "$preview" "$run" "$peer" "$(echo "$run / $peer" | bc -l)" "$(echo "($preview + $run) / $peer" | bc -l)"

for kind in restore oiv; do
  out=$("$BIN/bench_guarded" replace "$WORK/ours" "$MIB" "$kind")
  rm -rf "$WORK/ours"
  read -r preview run phash rhash copied flushes <<<"$out"
  mkdir -p "$WORK/peer"
  head -c $((MIB * 1024 * 1024)) /dev/zero | tr '\0' 'n' >"$WORK/peer/new.bin"
  head -c $((MIB * 1024 * 1024)) /dev/zero | tr '\0' 'o' >"$WORK/peer/old.bin"
  sync
  start=$(now)
  cp "$WORK/peer/new.bin" "$WORK/peer/old.bin"
  sync
  peer=$(echo "$(now) - $start" | bc -l)
  rm -rf "$WORK/peer"
  printf '%s of a %d MiB file: preview %.2f s, change %.2f s; cp+sync %.2f s; ratio %.2f (change), %.2f (both)\n' \
    "$kind" "$MIB" "$preview" "$run" "$peer" "$(echo "$run / $peer" | bc -l)" "$(echo "($preview + $run) / $peer" | bc -l)"
  printf '  file layer: preview hashed %d MiB; change hashed %d MiB, copied %d MiB, %d flushes\n' \
    "$phash" "$rhash" "$copied" "$flushes"
done
