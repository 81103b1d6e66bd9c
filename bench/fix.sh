#!/usr/bin/env bash
# The Check view's fixes, warm cache, each beside the tools a user would use:
#   the safety-snapshot estimate over 100,000 files    vs du -sb
#   planning a repair from a ~500 MB Corvane package   vs sha256sum + unzip -q
# and the planner's peak memory.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_FIX_BENCH_CACHE:-$BIN/../bench-cache/fix}
GAME=$CACHE/game
ZIP=$CACHE/corvane.zip
WORK=$CACHE/run
mkdir -p "$CACHE"
"$BIN/bench_fix" tree "$GAME" 100000
"$BIN/bench_fix" package "$ZIP"
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
val() { awk -v k="$1" '$1 == k { print $2 }'; }

du -sb "$GAME" >/dev/null
t0=$(date +%s.%N); du -sb "$GAME" >/dev/null; t1=$(date +%s.%N)
du_s=$(secs "$t0" "$t1")
est_s=$("$BIN/bench_fix" estimate "$GAME" "$WORK/snapshots" | val estimate)
echo "estimate over $(find "$GAME" -type f | wc -l) files: ${est_s}s, du -sb ${du_s}s, ratio $(ratio "$est_s" "$du_s")"

cat "$ZIP" >/dev/null
sync
t0=$(date +%s.%N)
sha256sum "$ZIP" >/dev/null
unzip -q "$ZIP" -d "$WORK/unzipped"
t1=$(date +%s.%N)
peer_s=$(secs "$t0" "$t1")
rm -rf "$WORK/unzipped"
sync
out=$("$BIN/bench_fix" plan "$GAME" "$ZIP" "$WORK/fixroot" "$WORK/compat.json")
plan_s=$(echo "$out" | val plan)
peak=$(echo "$out" | val peak_kib)
echo "plan of a $(du -m "$ZIP" | cut -f1) MB package: ${plan_s}s, sha256sum + unzip -q ${peer_s}s, ratio $(ratio "$plan_s" "$peer_s"), peak $((peak / 1024)) MiB"
