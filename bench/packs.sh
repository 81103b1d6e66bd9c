#!/usr/bin/env bash
# The Vehicles view's scan of 300 add-on packs (with the game's 38 encrypted
# packs beside them) against the archive reader alone reading and parsing each
# pack's vehicles.meta: warm, alternated over the rounds (bench/robust.sh);
# then once with the page cache evicted (best of fifteen in one process).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_PACKS_BENCH_CACHE:-$BIN/../bench-cache/packs}
mkdir -p "$CACHE"
"$BIN/bench_packs" generate "$CACHE"
robust_warm "$CACHE/game"
scan() { "$BIN/bench_packs" once "$CACHE" scan | awk '{ print $2 }'; }
reference() { "$BIN/bench_packs" once "$CACHE" reference | awk '{ print $2 }'; }
robust_compare "VehicleManager::scan / reference (warm)" "<=" 1.3 scan reference
out=$("$BIN/bench_packs" run "$CACHE" cold)
ref=$(echo "$out" | awk '$1 ~ /^reference/ { print $2 }')
sc=$(echo "$out" | awk '$1 ~ /^scan/ { print $2 }')
printf 'cold, best of fifteen, no aim: reference %ss, scan %ss, ratio %s\n' "$ref" "$sc" \
  "$(awk -v a="$sc" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')"
robust_finish
