#!/usr/bin/env bash
# The peak memory of a first snapshot of 1,000, 10,000 and 100,000 small
# files (a fresh program each, median of five runs), and what each file adds:
# the growth from 10,000 to 100,000 files over the 90,000 files added.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_MEMORY_BENCH_CACHE:-$BIN/../bench-cache/snapshot_memory}
mkdir -p "$CACHE"
WORK=$CACHE/run
trap 'rm -rf "$WORK"' EXIT
steps=()
declare -A peak
for n in 1000 10000 100000; do
  GAME=$CACHE/game-$n
  if [ ! -f "$GAME/ready" ]; then
    rm -rf "$GAME"
    python3 - "$GAME" "$n" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
open(os.path.join(os.makedirs(root, exist_ok=True) or root, "GTA5.exe"), "wb").write(b"MZ")
for i in range(count):
    folder = os.path.join(root, "mods", "pack%03d" % (i // 500), "sub%d" % (i % 5))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%06d.dat" % i), "wb") as f:
        f.write(b"%d" % i)
PY
    touch "$GAME/ready"
  fi
  robust_warm "$GAME"
  kib=""
  for _ in $(seq 1 "$BENCH_ROUNDS"); do
    rm -rf "$WORK"
    sync
    kib+="$("$BIN/bench_snapshots" create "$GAME" "$WORK" first 2>/dev/null | awk '{ print $3 }')"$'\n'
  done
  read -r m _ _ < <(printf '%s' "$kib" | robust_stats)
  peak[$n]=$m
  steps+=("$n:$(awk -v k="$m" 'BEGIN { printf "%.1f", k / 1024 }')")
done
robust_steps "peak memory of a first snapshot by files" MiB 1000 12 "${steps[@]}"
per=$(awk -v a="${peak[10000]}" -v b="${peak[100000]}" 'BEGIN { printf "%.0f", (b - a) * 1024 / 90000 }')
robust_check "memory per file from 10,000 to 100,000 files" "<=" 300 "$per" bytes
robust_finish
