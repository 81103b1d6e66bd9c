#!/usr/bin/env bash
# The whole headless command `vintrel --scheduled-snapshot` on an unchanged
# game folder of 3,000 files, beside rsync -a --link-dest against the last
# copy (best of 3 each, warm cache), and a refused run (no game folder). The
# same runs of the window program started headless (vintrel-gui
# --scheduled-snapshot) show what loading the window toolkit costs. Counts:
# shared libraries loaded per run, and how many of them are the window
# toolkit's (wx core, GTK, GDK, X11).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
command -v rsync >/dev/null || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y rsync >/dev/null
}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache" VINTREL_LANG=en
GAME=$WORK/game
mkdir -p "$GAME/update"
echo exe >"$GAME/GTA5.exe"
echo data >"$GAME/update/update.rpf"
pad=$(head -c 65536 /dev/zero | tr '\0' 'v')
for d in $(seq -w 0 29); do
  mkdir -p "$GAME/mods/d$d"
  for f in $(seq -w 0 99); do
    printf '%s %s' "$d$f" "${pad:0:$(( (10#$d$f * 37) % 65536 ))}" >"$GAME/mods/d$d/f$f.bin"
  done
done
files=$(find "$GAME" -type f | wc -l)
printf 'GameDir=%s\nSnapshotDir=%s\n[Schedule]\nFrequency=daily\nHour=3\nMinute=0\n' "$GAME" "$WORK/snaps" >"$WORK/cfg.ini"
printf '[Schedule]\nFrequency=daily\nHour=3\nMinute=0\n' >"$WORK/refuse.ini"
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b < a) print b; else print a }'; }
timed() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N); secs "$t0" "$t1"; }
# Each run takes a snapshot named after its second: runs are a second apart.
snap() { sleep 1; sync; timed "$1" --scheduled-snapshot --config-file "$WORK/cfg.ini" --schedule-log "$WORK/run.log"; }
refused() { timed "$1" --scheduled-snapshot --config-file "$WORK/refuse.ini" --schedule-log "$WORK/run.log" --game-dir ""; }
libs() {  # program: "loaded toolkit" of one refused run
  local out
  out=$(LD_DEBUG=libs "$1" --scheduled-snapshot --config-file "$WORK/refuse.ini" --schedule-log "$WORK/run.log" \
    --game-dir "" 2>&1 >/dev/null | grep 'calling init:' || true)
  echo "$(echo "$out" | grep -c .) $(echo "$out" | grep -cE 'libwx_gtk|libgtk-|libgdk|libX11' || true)"
}

find "$GAME" -type f -print0 | xargs -0 cat >/dev/null
snap "$BIN/vintrel" >/dev/null  # the first snapshot the others link to
grep -q '"outcome":"done"' "$WORK/run.log" || { echo "the first scheduled snapshot failed: $(tail -n 1 "$WORK/run.log")"; exit 1; }
ours="" gui="" rs="" ref="" refgui=""
for round in 1 2 3; do
  ours=$(min "$ours" "$(snap "$BIN/vintrel")")
  gui=$(min "$gui" "$(snap "$BIN/vintrel-gui")")
  last=$(ls -d "$WORK/snaps"/scheduled_* | tail -n 1)
  sync
  rs=$(min "$rs" "$(timed rsync -a --link-dest="$last" "$GAME/" "$WORK/rsync$round/")")
  ref=$(min "$ref" "$(refused "$BIN/vintrel")")
  refgui=$(min "$refgui" "$(refused "$BIN/vintrel-gui")")
done
done_runs=$(grep -c '"outcome":"done"' "$WORK/run.log")
[ "$done_runs" -eq 7 ] || { echo "only $done_runs of 7 scheduled snapshots were taken: $(tail -n 1 "$WORK/run.log")"; exit 1; }
read -r l_ours t_ours < <(libs "$BIN/vintrel")
read -r l_gui t_gui < <(libs "$BIN/vintrel-gui")
echo "game folder: $files files, $(du -sh --apparent-size "$GAME" | cut -f1); $(nproc) cores"
echo "unchanged snapshot: vintrel $ours s | rsync -a --link-dest $rs s | window program started headless $gui s"
echo "  ratio: $(ratio "$ours" "$rs") (aim 0.5); window program headless: $(ratio "$gui" "$rs")"
echo "refused run (no game folder): vintrel $ref s | window program started headless $refgui s"
echo "shared libraries loaded: vintrel $l_ours ($t_ours of the window toolkit) | window program $l_gui ($t_gui of the window toolkit)"
