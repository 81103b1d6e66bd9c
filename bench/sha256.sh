#!/usr/bin/env bash
# SHA-256 of a 2 GiB file: sha256File against sha256sum (warm cache) and
# against the hash speed of OpenSSL on one core (openssl speed -evp
# sha256, 16 KiB blocks in memory), the bound for any file hash.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
FILE=$CACHE/sha256-2g.bin
SIZE=$((2 * 1024 * 1024 * 1024))
mkdir -p "$CACHE"
if [ ! -f "$FILE" ] || [ "$(stat -c %s "$FILE")" -ne "$SIZE" ]; then
  echo "writing $FILE (once)"
  # Real data, no holes: a key stream from OpenSSL, fast and incompressible.
  # (The generator ends on a broken pipe once head has enough.)
  { openssl enc -aes-128-ctr -pass pass:vintrel-bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c "$SIZE" >"$FILE.part"
  [ "$(stat -c %s "$FILE.part")" -eq "$SIZE" ] || { echo "could not write $FILE"; exit 1; }
  mv "$FILE.part" "$FILE"
fi
cat "$FILE" >/dev/null  # warm the cache

. "$(dirname "$0")/robust.sh"

ours_out=$("$BIN/bench_sha256" "$FILE" 1)
ref_hex=$(sha256sum "$FILE" | cut -d' ' -f1)
if [ "${ours_out%% *}" != "$ref_hex" ]; then
  echo "DIGESTS DIFFER: vintrel ${ours_out%% *}, sha256sum $ref_hex"
  exit 1
fi
# The reference: OpenSSL's hash speed on one core over 16 KiB blocks in
# memory, as the time it would take for the file's bytes. openssl speed
# divides by its user processor time, so sha256File's side is its processor
# time too (user and system: the read's copy counts): on a busy machine the
# wall time of a run pinned to one core is mostly the other programs' share.
openssl_time() {
  taskset -c "$CPU1" openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null |
    awk -v n="$SIZE" '$1 == "sha256" { sub(/k$/, "", $2); printf "%.4f\n", n / ($2 * 1000) }'
}
ours_on() {  # cores: sha256File pinned to them -> "wall cpu"
  local out
  out=$(taskset -c "$1" "$BIN/bench_sha256" "$FILE" 1)
  echo "${out#* }"
}
CPU1=$(taskset -pc $$ | awk -F': ' '{ print $2 }' | tr ',' '\n' | head -n 1 | cut -d- -f1)
CPU2=$(( (CPU1 + 1) % $(nproc) ))
ours_one_cpu() { ours_on "$CPU1" | awk '{ print $2 }'; }
ours_one() { ours_on "$CPU1"; }
ours_two() { ours_on "$CPU1,$CPU2"; }
# A share of at least 90% of OpenSSL's speed is a time ratio of at most 1/0.9.
robust_compare "sha256File on one core / openssl speed one core, processor time (aim: share >= 90%)" "<=" 1.111 ours_one_cpu openssl_time
one_cpu=$ROBUST_OURS
robust_compare "sha256File with two cores / the same with one, wall time" "<=" 1.0 ours_two ours_one
ours=$(ours_one | awk '{ print $1 }')
# Where the time goes: the same reads alone and the same hashing alone.
# sha256File reads and hashes in turn on its own core, so its processor time
# is the sum; a second core only asks the system to read the file ahead (it
# copies nothing), which a file already in the cache does not need.
parts=$("$BIN/bench_sha256" parts "$FILE" 3)
echo "$parts" | awk -v ours="$ours" '
  $1 == "reads" { calls = $2; bytes = $3; rt = $4 }
  $1 == "hash" { ht = $3 }
  END {
    printf "read() calls %d, bytes %.0f: reading alone %.3f s, hashing alone %.3f s, sum %.3f s (sha256File %.3f s)\n", calls, bytes, rt, ht, rt + ht, ours
    printf "share of the time in read %.0f%%, in hashing %.0f%%\n", 100 * rt / (rt + ht), 100 * ht / (rt + ht)
    printf "floor on one core, where the copy out of the page cache and the hash share it: share of the hash speed <= %.0f%%\n", 100 * ht / (rt + ht)
  }'
# The ceiling is the hash itself. OpenSSL's rate with the processor's SHA
# instructions and with them masked (OPENSSL_ia32cap) shows whether EVP uses
# them; "hashing alone" above is this program's loop over a buffer in the
# cache, the same EVP calls.
openssl_rate() {  # -> MB/s on one core, 16 KiB blocks
  taskset -c "$CPU1" openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null |
    awk '$1 == "sha256" { sub(/k$/, "", $2); printf "%.0f\n", $2 / 1000 }'
}
with_sha=$(openssl_rate)
without_sha=$(OPENSSL_ia32cap=":~0x20000000" openssl_rate)
echo "$parts" | awk -v a="$with_sha" -v b="$without_sha" '$1 == "hash" {
  printf "hash rate on one core: openssl speed %d MB/s, %d MB/s with the SHA instructions masked; this program hashing alone %.0f MB/s (the ceiling)\n", a, b, $2 / $3 / 1e6 }'
# Hashing from a mapping of the file instead of reading it: no copy, but each
# page is mapped in when first touched and the hash reads it from memory.
read -r _ mwall mcpu mfaults <<<"$(taskset -c "$CPU1" "$BIN/bench_sha256" mapped "$FILE" 3)"
printf 'hashed from a mapping instead of read(): processor %.3f s (wall %.3f s), %d minor faults; sha256File %.3f s processor (median above)\n' \
  "$mcpu" "$mwall" "$mfaults" "$one_cpu"
robust_finish
