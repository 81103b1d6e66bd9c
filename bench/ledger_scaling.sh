#!/usr/bin/env bash
# How the install ledger's costs grow, each at inputs growing 10x a step
# (medians of BENCH_ROUNDS runs, at least five, in one program, warm cache;
# each with its range, the checks with their steps' times and the floor of the
# ledger's step; the load average before each figure):
#   the conflict checks with 200, 2,000 and 20,000 installed files
#   the ledger's read with 50, 500 and 5,000 registered mods
#   one 4-file install with 50, 500 and 5,000 registered mods
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vintrel-bench-ledger.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Each figure's line: "<what> <median s> ... min=<s> max=<s> ..."; the
# median in ms, and the range and the rest of the line shown beside it.
ms() {
  local line load
  load=$(robust_load)
  line=$("$BIN/bench_ledger_scaling" "$1" "$WORK" "$2")
  echo "$line" | awk -v n="$2" -v load="$load" '{ m = $2 * 1000; extra = ""
    for (i = 3; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == "runs") continue; if (kv[1] == "min" || kv[1] == "max" || kv[1] == "floor") kv[2] = sprintf("%.2f ms", kv[2] * 1000); extra = extra " " kv[1] "=" kv[2] }
    runs = 5; for (i = 3; i <= NF; ++i) if ($i ~ /^runs=/) runs = substr($i, 6)
    printf "  %s %6s: median %.2f ms over %d runs;%s; load average %s\n", $1, n, m, runs, extra, load > "/dev/stderr"
    printf "%.2f", m }'
}
echo "load average $(robust_load)"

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
