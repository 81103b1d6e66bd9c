#!/usr/bin/env bash
# Transaction engine: one replace step (time and flush count) beside a plain
# durable copy (cp, sync of the file, rename, sync of the folder), and the
# folder status read with 100, 1,000 and 10,000 finished transactions (also
# while the folder's lock is held), a one-file change with 0, 100 and 1,000
# finished transactions beside the floor of its history (the steps that grow
# with the history and cannot be left out, alone), the same change alternated
# between no history and 1,000 finished transactions (medians of 15 pairs), and a
# change of 200 small files beside a bare durable replace of the same files
# (a staged copy flushed, two renames, a process listing before each), and
# beside its floor: only the change's flushes, renames and listings, of the
# same kinds (file or folder) on the same places (journal, register, staging,
# backup, game folder), counted by place, and beside that floor with the
# change's proofs added the plain way (the hashes where a guarded change
# must hash, an lstat of each component of each way it must check, a look at
# the file before and after each move).
# Then the first change of a freshly started program (a new process each
# round) with 1,000 finished transactions beside one with none, alternated
# over the rounds (bench/robust.sh), with its processor time and its opening
# of the engine alike, and its opens, reads, listings and status calls. The
# runs after the first take the judgements of the finished journals from the
# file the first one wrote (<game>/.vintrel/journal.cache).
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
. "$(dirname "$0")/robust.sh"
CACHE=${VINTREL_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintrel-bench}
WORK=$CACHE/txn
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

for mib in 1 64; do
  out=$("$BIN/bench_txn" replace "$WORK" "$mib" 5)
  ours=${out% *}
  flushes=${out#* }
  best=""
  for _ in 1 2 3 4 5; do
    mkdir -p "$WORK/peer/data"
    head -c $((mib * 1024 * 1024)) /dev/zero | tr '\0' 'o' >"$WORK/peer/data/file.bin"
    head -c $((mib * 1024 * 1024)) /dev/zero | tr '\0' 'n' >"$WORK/new.bin"
    sync
    start=$(date +%s.%N)
    cp "$WORK/new.bin" "$WORK/peer/data/.file.bin.tmp"
    sync "$WORK/peer/data/.file.bin.tmp"
    mv "$WORK/peer/data/.file.bin.tmp" "$WORK/peer/data/file.bin"
    sync "$WORK/peer/data"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    rm -rf "$WORK/peer"
  done
  printf 'replace step, %d MiB: vintrel %.4f s with %d flushes; cp+sync+mv+sync %.4f s; ratio %.2f\n' \
    "$mib" "$ours" "$flushes" "$best" "$(echo "$ours / $best" | bc -l)"
done

for n in 100 1000 10000; do
  read -r first kept judged allocs held <<<"$("$BIN/bench_txn" status "$WORK" "$n" 5)"
  printf 'folder status with %5d journals: first read %.4f s (%.1f us per journal), later reads %.4f s (%.1f us per journal, %d judged again, %d allocations per read), later reads while the lock is held %.4f s\n' \
    "$n" "$first" "$(echo "$first * 1000000 / $n" | bc -l)" "$kept" "$(echo "$kept * 1000000 / $n" | bc -l)" "$judged" "$allocs" "$held"
done

read -r none nonecpu nreads nexamined njudged nallocs nfloor nfloorcpu nreused nupdated <<<"$("$BIN/bench_txn" change "$WORK" 0 5)"
printf 'one-file change with no finished transactions: %.4f s, processor %.4f s (%d status reads of the files, %d answered from the kept status and %d from it with the own writes read again, %d journals looked at, %d judged afresh, %d allocations)\n' \
  "$none" "$nonecpu" "$nreads" "$nreused" "$nupdated" "$nexamined" "$njudged" "$nallocs"
for n in 100 1000; do
  read -r t cpu reads examined judged allocs floor floorcpu reused updated <<<"$("$BIN/bench_txn" change "$WORK" "$n" 5)"
  printf 'one-file change with %4d finished transactions: %.4f s, processor %.4f s (%d status reads of the files, %d answered from the kept status and %d from it with the own writes read again, %d journals looked at, %d judged afresh, %d allocations); ratio %.2f, processor ratio %.2f\n' \
    "$n" "$t" "$cpu" "$reads" "$reused" "$updated" "$examined" "$judged" "$allocs" "$(echo "$t / $none" | bc -l)" "$(echo "$cpu / $nonecpu" | bc -l)"
  printf '  floor of the history (the register saved whole 3 times with its flushes and read back, the first read'"'"'s look at both files of each journal): %.4f s, processor %.4f s; with no history %.4f s, processor %.4f s; the change without history plus the floor'"'"'s growth: ratio %.2f, processor ratio %.2f\n' \
    "$floor" "$floorcpu" "$nfloor" "$nfloorcpu" "$(echo "($none + $floor - $nfloor) / $none" | bc -l)" \
    "$(echo "($nonecpu + $floorcpu - $nfloorcpu) / $nonecpu" | bc -l)"
done

read -r pnone pnonecpu pmany pmanycpu pratio pcpuratio preads pexamined pjudged pallocs preused pupdated \
  <<<"$("$BIN/bench_txn" change-pair "$WORK" 1000 15)"
printf 'one-file change, 15 pairs alternating no history and 1000 finished transactions: medians %.4f s and %.4f s, processor %.4f s and %.4f s; median of the pair ratios %.2f, processor %.2f (with the history per change: %d status reads of the files, %d answered from the kept status and %d from it with the own writes read again, %d journals looked at, %d judged afresh, %d allocations)\n' \
  "$pnone" "$pmany" "$pnonecpu" "$pmanycpu" "$pratio" "$pcpuratio" "$preads" "$preused" "$pupdated" "$pexamined" "$pjudged" "$pallocs"

robust_check "one-file change, 1000 finished transactions / none (median of 15 alternated pairs in one program)" "<=" 1.3 "$pratio"
first_many() { "$BIN/bench_txn" first-change "$WORK" 1000; }
first_none() { "$BIN/bench_txn" first-change "$WORK" 0; }
first_many >/dev/null  # the folders are made once, untimed
first_none >/dev/null
robust_compare "first change of a freshly started program, 1000 finished transactions / none" "<=" 1.3 first_many first_none
first_many_cpu() { first_many | awk '{ print $2 }'; }
first_none_cpu() { first_none | awk '{ print $2 }'; }
robust_compare "  its processor seconds (all threads), 1000 finished transactions / none" "-" "-" first_many_cpu first_none_cpu
first_many_open() { first_many | awk '{ print $3 }'; }
first_none_open() { first_none | awk '{ print $3 }'; }
robust_compare "  its engine opening (the first status read), 1000 finished transactions / none" "-" "-" \
  first_many_open first_none_open
# What the first change asks of the system, counted in one more (untimed)
# run of each under strace: opens, reads, folder listings and status calls of
# the whole process (its start included), and the growth per journal.
first_counts() {  # journals -> "opens reads listings stats examined judged restored"
  local log="$WORK/strace-$1.txt" out
  out=$(strace -f -c -o "$log" "$BIN/bench_txn" first-change "$WORK" "$1")
  awk -v seen="$(awk '{ print $4, $5, $6 }' <<<"$out")" '
    $NF == "openat" || $NF == "open" { o += $4 } $NF == "read" || $NF == "pread64" { r += $4 }
    $NF == "getdents64" { l += $4 } $NF == "newfstatat" || $NF == "statx" || $NF == "fstat" || $NF == "lstat" { s += $4 }
    END { printf "%d %d %d %d %s\n", o, r, l, s, seen }' "$log"
}
if command -v strace >/dev/null 2>&1; then
  read -r mo mr ml ms mexamined mjudged mrestored <<<"$(first_counts 1000)"
  read -r no nr nl ns _ _ _ <<<"$(first_counts 0)"
  printf '  system calls of the first change (whole process): %d opens, %d reads, %d folder listing reads, %d status calls with 1000 finished transactions; %d, %d, %d, %d with none; per journal %.2f opens, %.2f reads, %.2f listing reads, %.2f status calls; %d journals looked at, %d judged afresh, %d taken from the file of judgements\n' \
    "$mo" "$mr" "$ml" "$ms" "$no" "$nr" "$nl" "$ns" "$(echo "($mo - $no) / 1000" | bc -l)" "$(echo "($mr - $nr) / 1000" | bc -l)" \
    "$(echo "($ml - $nl) / 1000" | bc -l)" "$(echo "($ms - $ns) / 1000" | bc -l)" "$mexamined" "$mjudged" "$mrestored"
else
  printf '  system calls of the first change: not counted (no strace)\n'
fi

out=$("$BIN/bench_txn" many "$WORK" 200 3)
read -r ours bare flushes listings bareflushes floor floorflushes floorlistings proven provenflushes provenlistings \
  hashes provenhashes stats identities provenstats <<<"$(head -n 1 <<<"$out")"
printf 'change of 200 files of 4 KiB: vintrel %.4f s (%.2f flushes, %.2f process listings per file); bare durable replace %.4f s (%.2f flushes, 2 listings per file); ratio %.2f\n' \
  "$ours" "$flushes" "$listings" "$bare" "$bareflushes" "$(echo "$ours / $bare" | bc -l)"
printf '  floor (only the change'"'"'s flushes, renames and listings, of the same kinds and places): %.4f s (%.2f flushes, %.2f listings per file); ratio %.2f\n' \
  "$floor" "$floorflushes" "$floorlistings" "$(echo "$ours / $floor" | bc -l)"
printf '  floor with the proofs (the same, and the hashes, way checks and looks around each move a guarded change makes): %.4f s (%.2f flushes, %.2f listings per file); ratio %.2f\n' \
  "$proven" "$provenflushes" "$provenlistings" "$(echo "$ours / $proven" | bc -l)"
printf '  per file: change %.2f hashes, %.2f stat and %.2f identity calls of the file layer, %.2f flushes, %.2f listings; floor with the proofs %.2f hashes, %.2f lstat calls, %.2f flushes, %.2f listings\n' \
  "$hashes" "$stats" "$identities" "$flushes" "$listings" "$provenhashes" "$provenstats" "$provenflushes" "$provenlistings"
printf '  %-9s %23s %23s %23s %27s %19s\n' place "file flushes" "folder flushes" "files written whole" "bytes written whole" renames
printf '  %-9s %11s %11s %11s %11s %11s %11s %13s %13s %9s %9s\n' "" change floor change floor change floor change floor change floor
tail -n +2 <<<"$out" | while read -r place a b c d e f g h i j; do
  printf '  %-9s %11d %11d %11d %11d %11d %11d %13d %13d %9d %9d\n' "$place" "$a" "$b" "$c" "$d" "$e" "$f" "$g" "$h" "$i" "$j"
done
robust_finish
