#!/usr/bin/env bash
# OpenIV write plan: planning a package of about 300 instructions of every kind
# against a game archive of 20,000 files (about 300 MB, one nested archive),
# beside one copyWithChanges of the same archive with the same final changes,
# in the same run (warm cache). Prints the ratio, the time split and the peak
# memory of both. The game folder and package are made once and kept in the
# build folder's bench cache.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_OIV_BENCH_CACHE:-$BIN/../bench-cache/oiv}
mkdir -p "$CACHE"
WORK=$CACHE/run
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$BIN/bench_oiv" generate "$CACHE"
cat "$CACHE/game/update/update.rpf" >/dev/null  # warm the cache

val() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
secs() { awk '{ print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
sub() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" -v e="$5" 'BEGIN { printf "%.3f", a - b - c - d - e }'; }

peer_line=$("$BIN/bench_oiv" peer "$CACHE" "$WORK/peer.rpf")
rm -f "$WORK/peer.rpf"
apply_line=$("$BIN/bench_oiv" apply "$CACHE" "$WORK/plan")
rm -rf "$WORK/plan"
# A second round, the other way round, and the better time of each.
apply_line2=$("$BIN/bench_oiv" apply "$CACHE" "$WORK/plan")
rm -rf "$WORK/plan"
peer_line2=$("$BIN/bench_oiv" peer "$CACHE" "$WORK/peer.rpf")
rm -f "$WORK/peer.rpf"
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
peer_s=$(best "$(echo "$peer_line" | secs)" "$(echo "$peer_line2" | secs)")
apply_s=$(best "$(echo "$apply_line" | secs)" "$(echo "$apply_line2" | secs)")

load=$(echo "$apply_line" | val load)
readback=$(echo "$apply_line" | val readback)
hash=$(echo "$apply_line" | val hash)
rebuild=$(echo "$apply_line" | val rebuild)
size=$(stat -c %s "$CACHE/game/update/update.rpf")
echo "archive: $size bytes, 20000 files; $(echo "$apply_line" | val instructions) instructions"
printf '%-44s %8ss   peak %s KB\n' "copyWithChanges (the same final changes)" "$peer_s" "$(echo "$peer_line" | val maxrss_kb)"
printf '%-44s %8ss   peak %s KB   ratio %s\n' "applyPackage" "$apply_s" "$(echo "$apply_line" | val maxrss_kb)" \
  "$(ratio "$apply_s" "$peer_s")"
printf '  split: load %ss, rebuild without flushes ~%ss, read-back %ss, hash %ss, planning and the rest %ss\n' \
  "$load" "$rebuild" "$readback" "$hash" "$(sub "$apply_s" "$load" "$rebuild" "$readback" "$hash")"
echo "  (the work files are not flushed to disk; copyWithChanges flushes its result)"
