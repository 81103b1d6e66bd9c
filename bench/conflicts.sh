#!/usr/bin/env bash
# The conflict checks on the packs benchmark's game folder (300 add-on packs,
# the game's 38 encrypted packs, the list in mods/update/update.rpf) with 300
# ELS configurations and 100 plugin DLLs added, beside the packs benchmark's
# reference extended by libxml2 parsing of every ELS configuration (warm).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_CONFLICTS_BENCH_CACHE:-$BIN/../bench-cache/conflicts}
mkdir -p "$CACHE"
"$BIN/bench_packs" generate "$CACHE"
"$BIN/bench_conflicts" extend "$CACHE"
out=$("$BIN/bench_conflicts" run "$CACHE")
echo "$out" | sed 's/^/  /'
get() { echo "$out" | awk -v k="$1" '$1 == k { print $2 }'; }
awk -v p="$(get reference_packs)" -v e="$(get reference_els)" -v l="$(get list)" -v r="$(get run)" 'BEGIN {
  printf "listAddonPacks / pack reference            %.2f (aim <= 1.3)\n", l / p
  printf "runConflictChecks / whole reference        %.2f (aim <= 2.0)\n", r / (p + e)
}'
