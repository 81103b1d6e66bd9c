#!/usr/bin/env bash
# One replacement model installed into a 1 GiB add-on pack (the pack's
# dlc.rpf holds x64/vehicles.rpf): rebuild, backup of the old archive and
# placing the new one, beside cp of the archive followed by sync. Then the
# install plan of that selection with 300 installed packs.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_INSTALL_BENCH_CACHE:-$BIN/../bench-cache/install}
mkdir -p "$CACHE"
"$BIN/bench_install" generate "$CACHE"
WORK=$CACHE/run
rm -rf "$WORK"
trap 'rm -rf "$WORK"' EXIT
cp -a "$CACHE/game" "$WORK"
export XDG_CACHE_HOME=$CACHE/xdg
PACK=$CACHE/game/update/x64/dlcpacks/cars/dlc.rpf
cat "$PACK" >/dev/null

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

t0=$(date +%s.%N)
cp "$PACK" "$CACHE/copy.rpf"
sync "$CACHE/copy.rpf"
t1=$(date +%s.%N)
rm -f "$CACHE/copy.rpf"
cpsync_s=$(secs "$t0" "$t1")

line=$("$BIN/bench_install" install "$CACHE" "$WORK")
install_s=$(echo "$line" | awk '{ print $2 }')
plan_line=$("$BIN/bench_install" plan "$CACHE")
echo "pack: $(stat -c %s "$PACK") bytes"
printf '%-40s %8ss\n' "cp + sync of the pack" "$cpsync_s"
printf '%-40s %8ss   ratio to cp + sync %s   (%s)\n' "install one replacement file" "$install_s" \
  "$(ratio "$install_s" "$cpsync_s")" "$(echo "$line" | cut -d' ' -f3-)"
printf '%-40s %8ss   (%s)\n' "plan with 300 packs" "$(echo "$plan_line" | awk '{ print $2 }')" \
  "$(echo "$plan_line" | cut -d' ' -f3-)"
