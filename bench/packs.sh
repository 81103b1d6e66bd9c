#!/usr/bin/env bash
# The Vehicles view's scan of 300 add-on packs (with the game's 38 encrypted
# packs beside them) against the archive reader alone reading and parsing each
# pack's vehicles.meta, warm and with the page cache evicted.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_PACKS_BENCH_CACHE:-$BIN/../bench-cache/packs}
mkdir -p "$CACHE"
"$BIN/bench_packs" generate "$CACHE"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
for mode in warm cold; do
  out=$("$BIN/bench_packs" run "$CACHE" "$mode")
  ref=$(echo "$out" | awk '$1 ~ /^reference/ { print $2 }')
  scan=$(echo "$out" | awk '$1 ~ /^scan/ { print $2 }')
  printf '%-34s %8ss   (%s)\n' "reference ($mode)" "$ref" "$(echo "$out" | awk '$1 ~ /^reference/ { $1=$2=""; print }' | sed 's/^ *//')"
  printf '%-34s %8ss   ratio %s   (%s)\n' "VehicleManager::scan ($mode)" "$scan" "$(ratio "$scan" "$ref")" \
    "$(echo "$out" | awk '$1 ~ /^scan/ { $1=$2=""; print }' | sed 's/^ *//')"
done
