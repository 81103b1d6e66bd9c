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
. "$(dirname "$0")/robust.sh"
robust_check "listAddonPacks / pack reference (alternated in one program)" "<=" 1.3 \
  "$(awk -v p="$(get reference_packs)" -v l="$(get list)" 'BEGIN { printf "%.2f", l / p }')"
robust_check "runConflictChecks / whole reference (alternated in one program)" "<=" 2.0 \
  "$(awk -v p="$(get reference_packs)" -v e="$(get reference_els)" -v r="$(get run)" 'BEGIN { printf "%.2f", r / (p + e) }')"
robust_finish
