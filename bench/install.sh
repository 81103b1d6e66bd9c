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
# The copy's own writes reach the disk before anything is timed: a player's
# game folder has long settled, and the install's flushes must not pay for
# the benchmark's setup.
sync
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

# Installs of many small files beside cp -a + sync of the same files; the
# time per file must not grow with the count.
MANY=$CACHE/many
make_many() {
  rm -rf "$MANY"
  mkdir -p "$MANY/game" "$MANY/peer"
  echo MZ >"$MANY/game/GTA5.exe"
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
for n in ${VINTREL_BENCH_MANY:-5000 20000}; do
  make_many "$n"
  t0=$(date +%s.%N)
  cp -a "$MANY/mod" "$MANY/peer/many"
  sync
  t1=$(date +%s.%N)
  peer_s=$(secs "$t0" "$t1")
  line=$("$BIN/bench_install" many "$MANY" "$n")
  many_s=$(echo "$line" | awk '{ print $2 }')
  printf 'install of %5d small files %8ss   cp -a + sync %ss   ratio %s   %.2f ms per file   (%s)\n' "$n" "$many_s" \
    "$peer_s" "$(ratio "$many_s" "$peer_s")" "$(awk -v s="$many_s" -v n="$n" 'BEGIN { print 1000 * s / n }')" \
    "$(echo "$line" | cut -d' ' -f3-)"
done
rm -rf "$MANY"
