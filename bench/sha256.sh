#!/usr/bin/env bash
# SHA-256 of a 2 GiB file: sha256File against sha256sum (warm cache, best of 3
# each) and against the hash speed of OpenSSL on one core (openssl speed -evp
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

ours_out=$("$BIN/bench_sha256" "$FILE" 3)
ours_hex=${ours_out% *}
ours=${ours_out#* }

best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  ref_hex=$(sha256sum "$FILE" | cut -d' ' -f1)
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done

if [ "$ours_hex" != "$ref_hex" ]; then
  echo "DIGESTS DIFFER: vintrel $ours_hex, sha256sum $ref_hex"
  exit 1
fi
printf 'vintrel sha256File: %.3f s\n' "$ours"
printf 'sha256sum:          %.3f s\n' "$best"
printf 'ratio (vintrel / sha256sum): %.2f\n' "$(echo "$ours / $best" | bc -l)"
# "sha256  <k>k <k>k ..." in thousands of bytes per second; the one column asked for.
speed=$(openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null | awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 * 1000 }')
ours_rate=$(echo "$SIZE / $ours" | bc -l)
printf 'bytes read %d; vintrel %.0f MB/s, openssl speed one core %.0f MB/s; share of openssl %.0f%%\n' \
  "$SIZE" "$(echo "$ours_rate / 1000000" | bc -l)" "$(echo "$speed / 1000000" | bc -l)" \
  "$(echo "100 * $ours_rate / $speed" | bc -l)"
# Where the time goes: the same reads alone and the same hashing alone.
# sha256File reads on a second thread while it hashes, so its time nears the
# hashing alone rather than the sum.
parts=$("$BIN/bench_sha256" parts "$FILE" 3)
echo "$parts" | awk -v ours="$ours" '
  $1 == "reads" { calls = $2; bytes = $3; rt = $4 }
  $1 == "hash" { ht = $3 }
  END {
    printf "read() calls %d, bytes %d: reading alone %.3f s, hashing alone %.3f s, sum %.3f s (sha256File %.3f s)\n", calls, bytes, rt, ht, rt + ht, ours
    printf "share of the time in read %.0f%%, in hashing %.0f%%\n", 100 * rt / (rt + ht), 100 * ht / (rt + ht)
  }'
