#!/usr/bin/env bash
# RPF7 archives of about 107,000 entries and 2 GiB (plain, compressed and
# resource files and nested archives): listing, reading every file and
# rebuilding with a file changed at the top and one inside a nested archive,
# each beside copying the archive with cp in the same run (warm cache). The
# rebuild is measured against cp followed by sync of the copy: one copy and
# one flush is the least any safe rewrite does. The archive is made once by
# the writer and kept in the build folder's bench cache. Then an archive of
# two million entries opened, with the memory the reader holds per entry.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
CACHE=${VINTREL_RPF_BENCH_CACHE:-$BIN/../bench-cache/rpf}
mkdir -p "$CACHE"
ARCHIVE=$CACHE/big.rpf
WORK=$CACHE/run
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

"$BIN/bench_rpf" generate "$CACHE"
cat "$ARCHIVE" >/dev/null  # warm the cache

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { awk '{ print $2 }'; }

# The peer: cp of the whole archive, and cp followed by a flush of the copy
# (the writer flushes its result to disk before it renames it into place).
t0=$(date +%s.%N)
cp "$ARCHIVE" "$WORK/copy.rpf"
t1=$(date +%s.%N)
sync "$WORK/copy.rpf"
t2=$(date +%s.%N)
cp_s=$(secs "$t0" "$t1")
cpsync_s=$(secs "$t0" "$t2")
rm -f "$WORK/copy.rpf"

list_s=$("$BIN/bench_rpf" list "$ARCHIVE" | field)
read_s=$("$BIN/bench_rpf" read "$ARCHIVE" | field)
rebuild_s=$("$BIN/bench_rpf" rebuild "$ARCHIVE" "$WORK/rebuilt.rpf" | field)

size=$(stat -c %s "$ARCHIVE")
echo "archive: $size bytes; $("$BIN/bench_rpf" list "$ARCHIVE" | cut -d" " -f3-)"
printf '%-58s %8ss\n' "cp (page cache)" "$cp_s" "cp + sync" "$cpsync_s"
printf '%-58s %8ss   ratio to cp %s\n' "list every file" "$list_s" "$(ratio "$list_s" "$cp_s")"
printf '%-58s %8ss   ratio to cp %s\n' "read every file" "$read_s" "$(ratio "$read_s" "$cp_s")"
printf '%-58s %8ss   ratio to cp + sync %s\n' "rebuild, a file changed at the top and in a nested archive" "$rebuild_s" "$(ratio "$rebuild_s" "$cpsync_s")"

# The most entries an archive may have: open time and memory held per entry.
"$BIN/bench_rpf" huge "$CACHE" | awk '{ printf "%-58s %8ss   (%s)\n", "open, two million entries", $2, substr($0, index($0, $3)) }'
