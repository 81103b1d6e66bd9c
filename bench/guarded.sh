#!/usr/bin/env bash
# Guarded changes, each alternated with the tool a user would use instead
# over BENCH_ROUNDS rounds (bench/robust.sh: at least 5; every timed run
# starts after a sync, with the previous run's output removed):
#   2,000 small files restored from a snapshot of 100,000 entries beside
#     rsync -a --files-from + sync; aim <= 3x;
#   one large file replaced by a guarded change (a file restore, and an
#     OpenIV installation of mods/update/update.rpf) beside cp + sync;
#     aim <= 2.5x for the file restore, shown only for the installation.
# Each also prints what the change did per file or per byte (flushes; bytes
# read and hashed), from one run of its own.
# VINTREL_BENCH_GUARDED_MIB sets the large file's size (default 2048);
# VINTREL_BENCH_GUARDED_FILES the number of small files (default 2000).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
command -v rsync >/dev/null || { echo "rsync is not installed: the restore of many files has no peer"; exit 1; }
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
WORK=$CACHE/guarded
MIB=${VINTREL_BENCH_GUARDED_MIB:-2048}
FILES=${VINTREL_BENCH_GUARDED_FILES:-2000}
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

# Seconds between two date +%s.%N readings.
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", b - a }'; }

# --- Many small files ---------------------------------------------------------
many_ours() { "$BIN/bench_guarded" restore "$WORK/ours" 100000 "$FILES" | tail -n 1; }
many_drop_ours() { rm -rf "$WORK/ours"; }
# The peer's files are written by the shell itself: a process or two per file
# would make the setup of each round take minutes on a busy machine.
many_new=$(printf 'n%.0s' $(seq 4096))
many_old=$(printf 'o%.0s' $(seq 4096))
many_ref() {
  local i rel t0 t1
  for i in $(seq 0 19); do mkdir -p "$WORK/peer/snap/plugins/set$i" "$WORK/peer/game/plugins/set$i"; done
  : >"$WORK/peer/list"
  for i in $(seq 0 $((FILES - 1))); do
    rel="plugins/set$((i % 20))/file$i.dll"
    printf '%s' "$many_new" >"$WORK/peer/snap/$rel"
    printf '%s' "$many_old" >"$WORK/peer/game/$rel"
    echo "$rel" >>"$WORK/peer/list"
  done
  sync
  t0=$(robust_now)
  rsync -a --files-from="$WORK/peer/list" "$WORK/peer/snap/" "$WORK/peer/game/" || return 1
  sync
  t1=$(robust_now)
  secs "$t0" "$t1"
}
many_drop_ref() { rm -rf "$WORK/peer"; }

echo "counts of one run, $FILES files from a 100000-entry snapshot:"
"$BIN/bench_guarded" restore "$WORK/ours" 100000 "$FILES" | head -n 1 | sed 's/^/  /'
many_drop_ours
robust_compare "restore of $FILES files from a 100000-entry snapshot / rsync+sync" "<=" 3 \
  many_ours many_ref many_drop_ours many_drop_ref

# --- One large file ------------------------------------------------------------
large_kind=restore
large_ours() { "$BIN/bench_guarded" replace "$WORK/ours" "$MIB" "$large_kind" | tail -n 1; }
large_ref() {
  local t0 t1
  mkdir -p "$WORK/peer"
  head -c $((MIB * 1024 * 1024)) /dev/zero | tr '\0' 'n' >"$WORK/peer/new.bin"
  head -c $((MIB * 1024 * 1024)) /dev/zero | tr '\0' 'o' >"$WORK/peer/old.bin"
  sync
  t0=$(robust_now)
  cp "$WORK/peer/new.bin" "$WORK/peer/old.bin" || return 1
  sync
  t1=$(robust_now)
  secs "$t0" "$t1"
}
large_drop_ref() { rm -rf "$WORK/peer"; }

for large_kind in restore oiv; do
  echo "counts of one run, $large_kind of a $MIB MiB file:"
  "$BIN/bench_guarded" replace "$WORK/ours" "$MIB" "$large_kind" | head -n 1 | sed 's/^/  /'
  many_drop_ours
  if [ "$large_kind" = restore ]; then op="<="; aim=2.5; else op="-"; aim="-"; fi
  robust_compare "$large_kind of a $MIB MiB file / cp+sync" "$op" "$aim" large_ours large_ref many_drop_ours large_drop_ref
done

robust_finish
