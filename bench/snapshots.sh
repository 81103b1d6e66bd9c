#!/usr/bin/env bash
# Snapshots of a synthetic game folder of about 3.3 GB (three 1 GiB
# incompressible archives, twenty of 10 MiB, 5,000 small files), warm cache,
# each measured beside the tools a user would use instead, in the same run:
#   first snapshot   vs cp -a, cp -a + sha256sum of every file, restic backup
#   second snapshot  vs rsync -a --link-dest, cp -al
#   check            vs sha256sum -c over the same files
#   restore (10% of the files changed) vs rsync -a from the snapshot
# The peers are installed here when missing.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_SNAPSHOT_BENCH_CACHE:-$BIN/../bench-cache/snapshots}
GAME=$CACHE/game
WORK=$CACHE/run
need=()
command -v rsync >/dev/null || need+=(rsync)
command -v restic >/dev/null || need+=(restic)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y "${need[@]}" >/dev/null
fi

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

# First snapshot.
ours1=$(ours create "$GAME" "$WORK/snaps" first)
cpa=$(timed cp -a "$GAME" "$WORK/cpa")
sha=$(timed hashall "$WORK/cpa")
cpsha=$(awk -v a="$cpa" -v b="$sha" 'BEGIN { printf "%.3f", a + b }')
export RESTIC_PASSWORD=vintrel-bench
restic init -q --repo "$WORK/restic" >/dev/null
res=$(timed restic backup -q --repo "$WORK/restic" "$GAME")
rm -rf "$WORK/restic"
echo "first snapshot:  vintrel $ours1 s | cp -a $cpa s | cp -a + sha256sum $cpsha s | restic backup $res s"
echo "  ratios: vs cp -a $(ratio "$ours1" "$cpa") (limit 2.0), vs cp -a + sha256sum $(ratio "$ours1" "$cpsha") (aim 0.3), vs restic $(ratio "$ours1" "$res")"

# Second snapshot of the unchanged folder.
ours2=$(ours create "$GAME" "$WORK/snaps" second)
rsl=$(timed rsync -a --link-dest="$WORK/cpa" "$GAME/" "$WORK/rsync2/")
cpal=$(timed cp -al "$WORK/cpa" "$WORK/cpal")
echo "second snapshot: vintrel $ours2 s | rsync --link-dest $rsl s | cp -al $cpal s"
echo "  ratios: vs rsync --link-dest $(ratio "$ours2" "$rsl") (limit 0.5), vs cp -al $(ratio "$ours2" "$cpal") (limit 3)"
rm -rf "$WORK/rsync2" "$WORK/cpal"

# Check against the manifest.
(cd "$WORK/snaps/first" && find . -type f ! -name 'snapshot.*' -print0 | xargs -0 sha256sum >"$WORK/sums")
warm "$WORK/snaps/first"
oursc=$(ours check "$GAME" "$WORK/snaps" first)
shac=$(cd "$WORK/snaps/first" && timed sha256sum -c --quiet "$WORK/sums")
echo "check:           vintrel $oursc s | sha256sum -c $shac s"
echo "  ratio: $(ratio "$oursc" "$shac") (limit 0.5)"
rm -rf "$WORK/snaps/second"

# Restore with 10% of the files changed.
"$BIN/bench_snapshots" change "$GAME" 10 2>/dev/null
oursr=$(ours restore "$GAME" "$WORK/snaps" first)
"$BIN/bench_snapshots" change "$GAME" 10 2>/dev/null
rsr=$(timed rsync -a --exclude='/snapshot.*' "$WORK/snaps/first/" "$GAME/")
rm -rf "$GAME/.vintrel"
echo "restore (10%):   vintrel $oursr s | rsync -a $rsr s"
echo "  ratio: $(ratio "$oursr" "$rsr")"

# One file: a single read for copy and hash, against copy_file_range and a hashing read.
"$BIN/bench_snapshots" copymodes "$GAME/x64/big0.rpf" "$WORK/copymode.bin" | sed 's/^/copy of 1 GiB: /'
