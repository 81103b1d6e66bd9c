#!/usr/bin/env bash
# How the install ledger's costs grow, each at inputs growing 10x a step
# (medians of five runs, warm cache):
#   the conflict checks with 200, 2,000 and 20,000 installed files
#   the ledger's read with 50, 500 and 5,000 registered mods
#   one 4-file install with 50, 500 and 5,000 registered mods
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vintrel-bench-ledger.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
ms() { "$BIN/bench_ledger_scaling" "$1" "$WORK" "$2" | awk '{ printf "%.2f", $2 * 1000 }'; }

steps=()
for n in 200 2000 20000; do steps+=("$n:$(ms checks "$n")"); done
robust_steps "conflict checks by installed files" ms 100 12 "${steps[@]}"

steps=()
for n in 50 500 5000; do steps+=("$n:$(ms read "$n")"); done
robust_steps "ledger read by registered mods" ms 25 12 "${steps[@]}"

steps=()
for n in 50 500 5000; do steps+=("$n:$(ms install "$n")"); done
# Independent of the mods registered: at most twice the time with 50.
first=${steps[0]#*:}
robust_steps "one 4-file install by registered mods" ms "$(awk -v a="$first" 'BEGIN { print 2 * a }')" 2 "${steps[@]}"
robust_finish
