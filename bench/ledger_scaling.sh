#!/usr/bin/env bash
# How the install ledger's costs grow, each at inputs growing 10x a step
# (medians of BENCH_ROUNDS rounds, at least five, each the median of as many
# runs in one program, warm cache; each with its range, the checks with their
# steps' times and the floor of the ledger's step; the load average around
# each figure):
#   the conflict checks with 200, 2,000 and 20,000 installed files
#   the ledger's read with 50, 500 and 5,000 registered mods (and beside it
#   the read with a changes file of almost a third of the ledger's size)
#   one 4-file install with 50, 500 and 5,000 registered mods once the ledger
#   was read (its changes appended; with the flushes and bytes written a run,
#   the time with the read, which the read's line above measures alone, and
#   the whole write of the ledger once its changes pass their bound, spread
#   over the installations between two)
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vintrel-bench-ledger.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Each figure's line: "<what> <median s> ... min=<s> max=<s> ...". A figure
# is taken in BENCH_ROUNDS rounds, each a program of its own (its runs'
# median), so that a burst of load from elsewhere moves one round, not the
# figure: the median of the rounds in ms, with their range, the load average
# before and after, and the rest of the median round's line shown beside it.
ms() {
  local load0 lines="" r
  load0=$(robust_load)
  for r in $(seq 1 "$BENCH_ROUNDS"); do
    lines+=$("$BIN/bench_ledger_scaling" "$1" "$WORK" "$2")$'\n'
  done
  printf '%s' "$lines" | sort -g -k2,2 | awk -v n="$2" -v load0="$load0" -v load1="$(robust_load)" '
    { v[NR] = $2; line[NR] = $0 }
    END {
      mid = int((NR + 1) / 2)
      m = (NR % 2 ? v[mid] : (v[mid] + v[mid + 1]) / 2) * 1000
      split(line[mid], f, " ")
      extra = ""; runs = 5
      for (i = 3; i in f; ++i) {
        split(f[i], kv, "=")
        if (kv[1] == "runs") { runs = kv[2]; continue }
        if (kv[1] == "min" || kv[1] == "max" || kv[1] == "floor" || kv[1] == "whole" || kv[1] == "amortised" ||
            kv[1] == "with_changes" || kv[1] == "with_read")
          kv[2] = sprintf("%.2f ms", kv[2] * 1000)
        extra = extra " " kv[1] "=" kv[2]
      }
      printf "  %s %6s: median %.2f ms (rounds %.2f-%.2f ms) over %d rounds of %d runs; median round:%s; load average %s -> %s\n",
        f[1], n, m, v[1] * 1000, v[NR] * 1000, NR, runs, extra, load0, load1 > "/dev/stderr"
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
