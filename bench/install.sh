#!/usr/bin/env bash
# One replacement model installed into a 1 GiB add-on pack (the pack's
# dlc.rpf holds x64/vehicles.rpf): rebuild, backup of the old archive and
# placing the new one, beside cp of the archive followed by sync. Then the
# install plan of that selection with 300 installed packs, and installs of
# 500, 5,000 and 20,000 small files beside cp -a + sync of the same files,
# and an install over 5,000 files of an earlier one beside cp -a over them.
# Vintrel and the reference alternate over the rounds (bench/robust.sh); each
# run starts from a fresh copy of its game folder, made and synced untimed.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_INSTALL_BENCH_CACHE:-$BIN/../bench-cache/install}
mkdir -p "$CACHE"
"$BIN/bench_install" generate "$CACHE"
WORK=$CACHE/run
MANY=$CACHE/many
trap 'rm -rf "$WORK" "$MANY" "$CACHE/copy.rpf"' EXIT
export XDG_CACHE_HOME=$CACHE/xdg
PACK=$CACHE/game/update/x64/dlcpacks/cars/dlc.rpf
robust_warm "$PACK"

# A player's game folder has long settled: the copy's own writes reach the
# disk before anything is timed.
fresh_game() { rm -rf "$WORK"; cp -a "$CACHE/game" "$WORK"; sync; }
last_line=""
pack_install() {
  last_line=$("$BIN/bench_install" install "$CACHE" "$WORK")
  echo "$last_line" >"$CACHE/last-install"
  echo "$last_line" | awk 'NR == 1 { print $2 }'
}
pack_cp() {
  local t0 t1
  t0=$(robust_now)
  cp "$PACK" "$CACHE/copy.rpf"
  sync "$CACHE/copy.rpf"
  t1=$(robust_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
drop_cp() { rm -f "$CACHE/copy.rpf"; }
# VINTREL_BENCH_SKIP_PACK=1 leaves out the pack and the plan (the small files only).
if [ "${VINTREL_BENCH_SKIP_PACK:-}" != 1 ]; then
echo "pack: $(stat -c %s "$PACK") bytes"
robust_compare "install one replacement file into the pack / cp + sync of the pack" "<=" 2.5 pack_install pack_cp fresh_game drop_cp
echo "  last install: $(head -1 "$CACHE/last-install" | cut -d' ' -f3-)"
tail -n +2 "$CACHE/last-install"
rm -rf "$WORK" "$CACHE/last-install"
plan_line=$("$BIN/bench_install" plan "$CACHE")
printf '%-40s %8ss   (%s)\n' "plan with 300 packs" "$(echo "$plan_line" | awk '{ print $2 }')" \
  "$(echo "$plan_line" | cut -d' ' -f3-)"
fi

# Installs of many small files beside cp -a + sync of the same files; the
# time per file must not grow with the count.
make_many() {
  rm -rf "$MANY"
  mkdir -p "$MANY/peer"
  python3 - "$MANY/mod" "$1" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%d.dat" % i), "wb") as f:
        f.write(os.urandom(1024))
PY
  sync
}
floor_run_fresh() { fresh_many_game; sync; floor_run; }
fresh_many_game() { rm -rf "$MANY/game"; mkdir -p "$MANY/game"; echo MZ >"$MANY/game/GTA5.exe"; }
many_install() {
  "$BIN/bench_install" many "$MANY" "$count" >"$MANY/last"
  awk '{ print $2 }' "$MANY/last"
}
many_cp() {
  local t0 t1
  t0=$(robust_now)
  cp -a "$MANY/mod" "$MANY/peer/many"
  sync
  t1=$(robust_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
drop_many_cp() { rm -rf "$MANY/peer/many"; }
# The least the installation's promises allow, beside what the last run made.
# Each file is on the disk before the journal's record names it installed, and
# what a killed run leaves is undone at the next start: a batch (256 files) is
# named by a record that is on the disk, with its folder's entry, before any
# of its files is written (2 flushes); its files (and the backups of those they
# replace) reach the disk before their names, with one flush of the volume;
# once per installation the journal (its file and folder), the written
# folders (one flush of the volume) and the ledger (its file and folder).
flush_floor() {  # count last-line
  tr ' ' '\n' <"$2" | awk -F= -v n="$1" '
    $1 == "flushes" { f = $2 } $1 == "syncs" { s = $2 } $1 == "journal" { j = $2 } $1 == "ledger" { l = $2 }
    $1 == "other" { o = $2 } END {
      b = int((n + 255) / 256); ff = 2 * b + 4; fs = b + 1
      printf "  flushes: %d (journal %d, ledger %d, other %d) and %d syncs = %.4f + %.4f per file; ", f, j, l, o, s, f / n, s / n
      printf "floor %d and %d = %.4f + %.4f per file (%d batches)\n", ff, fs, ff / n, fs / n, b }'
}

# Counts 10x apart (and 20,000): the aim holds from 5,000 on; the time per
# 1,000 files at each count shows that it does not grow with the count.
steps=()
for count in ${VINTREL_BENCH_MANY:-500 5000 20000}; do
  make_many "$count"
  robust_warm "$MANY/mod"
  if [ "$count" -ge 5000 ]; then op="<="; aim=30; else op="-"; aim="-"; fi
  robust_compare "install of $count small files / cp -a + sync" "$op" "$aim" many_install many_cp fresh_many_game drop_many_cp
  steps+=("$count:$(awk -v t="$ROBUST_OURS" -v n="$count" 'BEGIN { printf "%.4f", 1000 * t / n }')")
  last_aim=$(awk -v t="$ROBUST_REF" -v n="$count" 'BEGIN { printf "%.4f", 30 * 1000 * t / n }')
  echo "  last install: $(cut -d' ' -f3- "$MANY/last"); $(tr ' ' '\n' <"$MANY/last" | awk -F= -v n="$count" '
    NR == 2 { t = $1 } $1 == "flushes" { f = $2 } $1 == "syncs" { s = $2 } END {
      printf "%.3f ms, %.3f flushes and %.4f syncs per file", 1000 * t / n, f / n, s / n }')"
  flush_floor "$count" "$MANY/last"
  # The floor: only the files' own copies, flushed a batch at a time, moved
  # into place, and their folders flushed (no hashes, journal or ledger).
  floor_run() { "$BIN/bench_install" floor "$MANY" "$count" >"$MANY/floor"; awk '{ print $2 }' "$MANY/floor"; }
  robust_value "  floor of the install of $count files (the files' own durable writes)" - - s floor_run_fresh
  echo "  floor: $(tr ' ' '\n' <"$MANY/floor" | awk -F= -v n="$count" '
    $1 == "flushes" { f = $2 } $1 == "syncs" { s = $2 } END { printf "%.3f flushes and %.4f syncs per file", f / n, s / n }')"
done
# An install over the files of an earlier one (an update of a mod): each
# replaced file gets its backup first. Beside cp -a of the same files over
# their earlier copies + sync.
for count in ${VINTREL_BENCH_REPLACE:-5000}; do
  make_many "$count"
  robust_warm "$MANY/mod"
  fresh_replaced_game() { fresh_many_game; "$BIN/bench_install" many "$MANY" "$count" >/dev/null; }
  replace_cp() {
    local t0 t1
    t0=$(robust_now)
    cp -a "$MANY/mod/." "$MANY/peer/many/"
    sync
    t1=$(robust_now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
  }
  fresh_replaced_cp() { rm -rf "$MANY/peer/many"; cp -a "$MANY/mod" "$MANY/peer/many"; }
  robust_compare "install over $count small files of an earlier one / cp -a over them + sync" "<=" 30 \
    many_install replace_cp fresh_replaced_game fresh_replaced_cp
  echo "  last install: $(cut -d' ' -f3- "$MANY/last")"
  flush_floor "$count" "$MANY/last"
done

# Linear: a step may add at most half to the time per file; at the last
# count the aim is the ratio's (30 times the reference's time per file).
robust_steps "install time per 1,000 files as the count grows" s "$last_aim" 1.5 "${steps[@]}"
rm -rf "$MANY"
robust_finish
