#!/usr/bin/env bash
# The Snapshots view's listing, warm cache, in one run:
#   sizes  the size pass over 10 hard-linked snapshots of a 100,000-file
#          folder (every file linked into all ten, 100 changed per snapshot)
#          vs du -sb over the same ten folders (which also counts a linked
#          file once)
#   rows   the state of 50 snapshots whose manifests hold 1,000,000 lines each
#          (read by their first and last line), vs reading one manifest whole
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_SIZES_BENCH_CACHE:-$BIN/../bench-cache/snapshot_sizes}
WORK=$CACHE/run
mkdir -p "$CACHE"
"$BIN/bench_snapshot_sizes" generate "$CACHE/base"
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cp -al "$CACHE/base/s0" "$WORK/s0"
for i in 1 2 3 4 5 6 7 8 9; do
  cp -al "$WORK/s0" "$WORK/s$i"
  for f in $(seq 0 99); do
    p="$WORK/s$i/d$f/e0/f$((f * 1000)).bin"
    rm -f "$p"; head -c 2000 /dev/urandom >"$p"
  done
done
du -sb "$WORK"/s? >/dev/null
find "$WORK" -type f | wc -l | awk '{ print "files in all ten snapshots: " $1 }'
ours=$("$BIN/bench_snapshot_sizes" sizes "$WORK" 10)
o=$(echo "$ours" | awk '{ print $2 }')
t0=$(date +%s.%N); du -sb "$WORK"/s? >/dev/null; t1=$(date +%s.%N)
d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
echo "sizes: vintrel $o s (files $(echo "$ours" | awk '{ print $3 }'), on disk $(echo "$ours" | awk '{ print $4 }') bytes, $(echo "$ours" | awk '{ print $5 }') read calls, $(echo "$ours" | awk '{ print $6 }') bytes read) | du -sb $d s (total $(du -sbc "$WORK"/s? | tail -1 | cut -f1) bytes)"
echo "  ratio vs du -sb: $(ratio "$o" "$d")"

rm -rf "$WORK"/s?
"$BIN/bench_snapshot_sizes" manifests "$WORK" 50
rows=$("$BIN/bench_snapshot_sizes" rows "$WORK")
r=$(echo "$rows" | awk '{ print $2 }')
t0=$(date +%s.%N); wc -l "$WORK/m100/snapshot.manifest" >/dev/null; t1=$(date +%s.%N)
w=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
echo "rows: vintrel $r s for $(echo "$rows" | awk '{ print $3 }') snapshots ($(echo "$rows" | awk '{ print $4 }') complete; $(echo "$rows" | awk '{ print $5 }') read calls, $(echo "$rows" | awk '{ print $6 }') bytes read), manifests of $(wc -l <"$WORK/m100/snapshot.manifest") lines | wc -l of one manifest $w s"
echo "  ratio vs reading one manifest: $(ratio "$r" "$w")"
