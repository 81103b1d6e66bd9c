#!/usr/bin/env bash
# The whole headless command `vintrel --scheduled-snapshot` on a game folder
# of 3,000 files (about 1.6 GB; VINTREL_BENCH_SCHEDULED_MIB sets the size),
# warm cache, alternated with the tool a user would use (bench/robust.sh):
#   first snapshot                 vs cp -a of the folder
#   second snapshot, no change     vs rsync -a --link-dest against the first
# Each run deletes its own previous output first. Then, once each: a refused
# run (no game folder) of vintrel and of the window program started headless
# (vintrel-gui --scheduled-snapshot), and the shared libraries each loads
# (how many of them are the window toolkit's: wx core, GTK, GDK, X11).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_SCHEDULED_BENCH_CACHE:-$BIN/../bench-cache/scheduled}
MIB=${VINTREL_BENCH_SCHEDULED_MIB:-1600}
GAME=$CACHE/game-$MIB
if [ ! -f "$GAME/ready" ]; then
  rm -rf "$GAME"
  mkdir -p "$GAME/update"
  echo exe >"$GAME/GTA5.exe"
  echo data >"$GAME/update/update.rpf"
  # 3,000 files of 1 KiB to about 1 MiB, incompressible, in 30 folders.
  { openssl enc -aes-128-ctr -pass pass:vintrel-bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
    python3 -c '
import os, sys
root, mib = sys.argv[1], int(sys.argv[2])
weights = [(i * 37) % 1000 + 1 for i in range(3000)]
unit = mib * 1048576 // sum(weights)
src = sys.stdin.buffer
for i, w in enumerate(weights):
    folder = os.path.join(root, "mods", "d%02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%02d.bin" % (i % 100)), "wb") as f:
        f.write(src.read(w * unit))
' "$GAME" "$MIB"
  touch "$GAME/ready"
fi
WORK=$(mktemp -d "$CACHE/run.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" VINTREL_LANG=en
files=$(find "$GAME" -type f ! -name ready | wc -l)
for n in 1 2; do
  printf 'GameDir=%s\nSnapshotDir=%s\n[Schedule]\nFrequency=daily\nHour=3\nMinute=0\n' "$GAME" "$WORK/snaps$n" >"$WORK/cfg$n.ini"
done
printf '[Schedule]\nFrequency=daily\nHour=3\nMinute=0\n' >"$WORK/refuse.ini"
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
snapshot() {  # config number; fails unless the run took its snapshot
  local before after
  before=$(grep -c '"outcome":"done"' "$WORK/run.log" 2>/dev/null || true)
  robust_timed "$BIN/vintrel" --scheduled-snapshot --config-file "$WORK/cfg$1.ini" --schedule-log "$WORK/run.log"
  after=$(grep -c '"outcome":"done"' "$WORK/run.log" 2>/dev/null || true)
  # Before the first run there is no log: no run was done.
  [ "${after:-0}" -gt "${before:-0}" ] || { echo "no snapshot taken: $(tail -n 1 "$WORK/run.log")" >&2; return 1; }
}
robust_warm "$GAME"

# First snapshot into an empty snapshot folder, beside cp -a.
first() { snapshot 1; }
drop_first() { rm -rf "$WORK/snaps1"; }
cpa() { robust_timed cp -a "$GAME" "$WORK/cpa"; }
drop_cpa() { rm -rf "$WORK/cpa"; }
robust_compare "first snapshot, whole command / cp -a ($files files, $MIB MiB)" "<=" 1.5 first cpa drop_first drop_cpa

# Second snapshot of the unchanged folder, beside rsync --link-dest against
# the first. Snapshots are named after their second: a second apart.
snapshot 2 >/dev/null
base=$(ls -d "$WORK/snaps2"/scheduled_* | head -n 1)
second() { snapshot 2; }
drop_second() {
  local s
  for s in "$WORK/snaps2"/scheduled_*; do [ "$s" = "$base" ] || rm -rf "$s"; done
  sleep 1
}
rsl() { robust_timed rsync -a --link-dest="$base" "$GAME/" "$WORK/rsync/"; }
drop_rsl() { rm -rf "$WORK/rsync"; }
robust_compare "second snapshot, nothing changed, whole command / rsync -a --link-dest" "<=" 0.5 second rsl drop_second drop_rsl

refused() { robust_timed "$1" --scheduled-snapshot --config-file "$WORK/refuse.ini" --schedule-log "$WORK/run.log" --game-dir ""; }
libs() {  # program: "loaded toolkit" of one refused run
  local out
  out=$(LD_DEBUG=libs "$1" --scheduled-snapshot --config-file "$WORK/refuse.ini" --schedule-log "$WORK/run.log" \
    --game-dir "" 2>&1 >/dev/null | grep 'calling init:' || true)
  echo "$(echo "$out" | grep -c .) $(echo "$out" | grep -cE 'libwx_gtk|libgtk-|libgdk|libX11' || true)"
}
read -r l_ours t_ours < <(libs "$BIN/vintrel")
echo "refused run (no game folder): vintrel $(refused "$BIN/vintrel") s; shared libraries loaded: $l_ours ($t_ours of the window toolkit)"
if [ -x "$BIN/vintrel-gui" ]; then
  read -r l_gui t_gui < <(libs "$BIN/vintrel-gui")
  echo "window program started headless: refused run $(refused "$BIN/vintrel-gui") s; shared libraries loaded: $l_gui ($t_gui of the window toolkit)"
fi
robust_finish
