#!/usr/bin/env bash
# Snapshot archives of a snapshot of about 2.1 GB (two 1 GiB incompressible
# files, 4,000 small text-like files), warm cache, each beside the tools a user
# would use instead, in the same run:
#   export  (pack, then check the archive)  vs zip -1 -r + unzip -tq, and 7z a -tzip -mx=1 + 7z t
#   import  (check, then unpack)            vs unzip -tq + unzip, and 7z t + 7z x
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_SNAPARCHIVE_BENCH_CACHE:-$BIN/../bench-cache/snaparchive}
GAME=$CACHE/game
WORK=$CACHE/run
need=()
command -v zip >/dev/null || need+=(zip)
command -v unzip >/dev/null || need+=(unzip)
command -v 7z >/dev/null || need+=(p7zip-full)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y "${need[@]}" >/dev/null
fi

mkdir -p "$CACHE"
"$BIN/bench_snaparchive" generate "$GAME"
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
timed() { local t0 t1; sync; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); secs "$t0" "$t1"; }
# Writers are timed with their data on the disk, as ours flush theirs.
flushed() { "$@" && sync; }
ours() { sync; "$BIN/bench_snaparchive" "$@" | awk '{ print $2 }'; }
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }

"$BIN/bench_snaparchive" snapshot "$GAME" "$WORK/snaps" base
SNAP=$WORK/snaps/base
warm "$SNAP"
echo "snapshot: $(du -sh --apparent-size "$SNAP" | cut -f1), $(find "$SNAP" -type f | wc -l) files, $(nproc) cores"

# Export: our archive is packed and then checked whole before it is named.
oe=$("$BIN/bench_snaparchive" export "$WORK/snaps" base | awk '{ print $2 }')
ZIP=$WORK/snaps/_archives/base.zip
zp=$(cd "$WORK/snaps" && timed flushed zip -1 -r -q "$WORK/peer.zip" base)
zt=$(timed unzip -tq "$WORK/peer.zip")
sp=$(cd "$WORK/snaps" && timed flushed 7z a -tzip -mx=1 "$WORK/peer7.zip" base)
st=$(timed 7z t "$WORK/peer7.zip")
echo "archive sizes: vintrel $(stat -c %s "$ZIP") | zip $(stat -c %s "$WORK/peer.zip") | 7z $(stat -c %s "$WORK/peer7.zip") bytes"
echo "export: vintrel $oe s | zip -1 -r $zp s + unzip -tq $zt s = $(sum "$zp" "$zt") s | 7z a -mx=1 $sp s + 7z t $st s = $(sum "$sp" "$st") s"
echo "  ratios: vs zip + unzip -tq $(ratio "$oe" "$(sum "$zp" "$zt")"), vs 7z a + 7z t $(ratio "$oe" "$(sum "$sp" "$st")")"

# Import: our archive is checked whole, then unpacked and checked again on the way.
cat "$ZIP" >/dev/null
oi=$(ours import "$ZIP" "$WORK/snaps" back)
ut=$(timed unzip -tq "$ZIP")
ux=$(timed flushed unzip -q "$ZIP" -d "$WORK/unzip")
s7t=$(timed 7z t "$ZIP")
s7x=$(timed flushed 7z x -y "-o$WORK/7z" "$ZIP")
echo "import: vintrel $oi s | unzip -tq $ut s + unzip $ux s = $(sum "$ut" "$ux") s | 7z t $s7t s + 7z x $s7x s = $(sum "$s7t" "$s7x") s"
echo "  ratios: vs unzip -tq + unzip $(ratio "$oi" "$(sum "$ut" "$ux")"), vs 7z t + 7z x $(ratio "$oi" "$(sum "$s7t" "$s7x")")"
