#!/usr/bin/env bash
# Snapshots of a synthetic game folder of about 3.3 GB (three 1 GiB
# incompressible archives, twenty of 10 MiB, 5,000 small files), warm cache,
# each measured beside the tools a user would use instead, in the same run:
#   first snapshot   vs cp -a, cp -a + sha256sum of every file, restic backup
#   second snapshot  vs rsync -a --link-dest, cp -al
#   check            vs sha256sum -c over the same files
#   restore (10% of the files changed) vs rsync -a from the snapshot
# rsync is needed; without restic its column is left out with a note.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_SNAPSHOT_BENCH_CACHE:-$BIN/../bench-cache/snapshots}
GAME=$CACHE/game
WORK=$CACHE/run
command -v rsync >/dev/null || { echo "rsync is not installed: the second snapshot and the restore have no peer"; exit 1; }

mkdir -p "$CACHE"
"$BIN/bench_snapshots" generate "$GAME"
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
val() { awk '{ print $2 }'; }
# Every step starts with the earlier steps' writes on the disk.
timed() { local t0 t1; sync; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); secs "$t0" "$t1"; }
ours() { sync; "$BIN/bench_snapshots" "$@" | val; }
hashall() { find "$1" -type f ! -name 'snapshot.*' -print0 | xargs -0 -P1 sha256sum >/dev/null; }

warm "$GAME"
echo "game folder: $(du -sh --apparent-size "$GAME" | cut -f1), $(find "$GAME" -type f | wc -l) files, $(nproc) cores"

. "$(dirname "$0")/robust.sh"

# First snapshot, beside cp -a (each run drops its own previous copy first).
first() { "$BIN/bench_snapshots" create "$GAME" "$WORK/snaps" first | val; }
drop_first() { rm -rf "$WORK/snaps/first"; }
cpa() { robust_timed cp -a "$GAME" "$WORK/cpa"; }
drop_cpa() { rm -rf "$WORK/cpa"; }
robust_compare "first snapshot / cp -a" "<=" 2.0 first cpa drop_first drop_cpa
first >/dev/null  # the snapshot the second links to and the check reads
cpa >/dev/null
sha=$(timed hashall "$WORK/cpa")
if command -v restic >/dev/null; then
  export RESTIC_PASSWORD=vintrel-bench
  restic init -q --repo "$WORK/restic" >/dev/null
  res="$(timed restic backup -q --repo "$WORK/restic" "$GAME") s"
  rm -rf "$WORK/restic"
else
  res="left out (restic is not installed)"
fi
echo "  one run each, no aim: sha256sum of every file of the copy $sha s, restic backup $res"

# Second snapshot of the unchanged folder, beside rsync --link-dest and cp -al.
second() { "$BIN/bench_snapshots" create "$GAME" "$WORK/snaps" second | val; }
drop_second() { rm -rf "$WORK/snaps/second"; }
rsl() { robust_timed rsync -a --link-dest="$WORK/cpa" "$GAME/" "$WORK/rsync2/"; }
drop_rsl() { rm -rf "$WORK/rsync2"; }
cpal() { robust_timed cp -al "$WORK/cpa" "$WORK/cpal"; }
drop_cpal() { rm -rf "$WORK/cpal"; }
robust_compare "second snapshot / rsync -a --link-dest" "<=" 0.5 second rsl drop_second drop_rsl
robust_compare "second snapshot / cp -al" "<=" 3 second cpal drop_second drop_cpal

# Check against the manifest, beside sha256sum -c of the same files.
(cd "$WORK/snaps/first" && find . -type f ! -name 'snapshot.*' -print0 | xargs -0 sha256sum >"$WORK/sums")
warm "$WORK/snaps/first"
check() { "$BIN/bench_snapshots" check "$GAME" "$WORK/snaps" first | val; }
shac() { (cd "$WORK/snaps/first" && robust_timed sha256sum -c --quiet "$WORK/sums"); }
robust_compare "check / sha256sum -c" "<=" 0.2 check shac

# Restore with 10% of the files changed.
"$BIN/bench_snapshots" change "$GAME" 10 2>/dev/null
oursr=$(ours restore "$GAME" "$WORK/snaps" first)
"$BIN/bench_snapshots" change "$GAME" 10 2>/dev/null
rsr=$(timed rsync -a --exclude='/snapshot.*' "$WORK/snaps/first/" "$GAME/")
rm -rf "$GAME/.vintrel"
echo "restore (10%):   vintrel $oursr s | rsync -a $rsr s"
echo "  ratio: $(ratio "$oursr" "$rsr") (no aim)"

# One file: a single read for copy and hash, against copy_file_range and a hashing read.
"$BIN/bench_snapshots" copymodes "$GAME/x64/big0.rpf" "$WORK/copymode.bin" | sed 's/^/copy of 1 GiB: /'
robust_finish
