#!/usr/bin/env bash
# Runs the Windows test binaries of a build folder under Wine, side by side,
# each into its own log (<build>/wine-logs/), and ends with one line:
#   windows: N passed, M failed, S skipped, K excluded
# It fails when a test failed or a binary ended without GoogleTest's summary
# (a crash, a hang past the time limit).
#
# Cases that need what Wine cannot give are listed in tests/windows/excluded.txt
# ("Suite.Case  # reason"); they are filtered out by name and counted.
#
# Each prefix's wineserver is started before the shards and kept running
# until they have all ended (see start_servers); a wineserver that crashes or
# goes away is noticed at once: the shards it left hanging are ended and run
# once more (see watch_for_crash).
#
# A binary runs as several shards (GoogleTest's own sharding), each a process
# of its own beside the others: one binary's crash walks need not wait for
# each other.
#
#   tests/windows/run_wine.sh <build-win> [test_x.exe ...]
#   (without binaries: the engines' tests the build lists in
#   windows-engine-tests.txt, or every bin/test_*.exe of an older build)
#   VINTREL_WINE_JOBS     processes run at once (default: the number of processors)
#   VINTREL_WINE_SHARDS   shards of each binary (default 4)
#   VINTREL_WINE_SHARDS_<name>  shards of the binary <name> (test_repair): a
#                         binary of long crash walks in more, shorter shards
#   VINTREL_WINE_TIMEOUT  seconds one shard may take (default 1200)
#   VINTREL_WINE_ONLY     only these cases, a GoogleTest pattern list ("Gui*")
#   VINTREL_WINE_SKIP     more cases to leave out, a GoogleTest pattern list
#                         ("Gui*": the cases that need a display)
#   VINTREL_WINE_LOGS     the logs' folder in the build folder (default wine-logs)
#   VINTREL_WINE_PREFIX   the Wine prefix's folder in the build folder (default
#                         wineprefix): two runs side by side in one build
#                         folder need a prefix (and a wineserver) each
#   VINTREL_WINE_SERVERS  prefixes (each with a wineserver of its own) the
#                         shards are spread over (default 1): a crash of
#                         Wine's server then ends only the shards of its
#                         prefix, but under many short processes Wine then
#                         now and then ends a process with status 0
#   VINTREL_WINE_ROUNDS   rounds after wineserver crashes (default 3)
#   VINTREL_WINE_DISPLAY  1: the binaries see the caller's DISPLAY (the GUI
#                         test binaries' Gui* cases, under tests/gui_run.sh)
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <build folder> [test binary ...]" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
shift
HERE=$(cd "$(dirname "$0")" && pwd)
JOBS=${VINTREL_WINE_JOBS:-$(nproc)}
TIMEOUT=${VINTREL_WINE_TIMEOUT:-1200}
SHARDS=${VINTREL_WINE_SHARDS:-4}
# shards_of <name>: how many shards the binary <name> (no .exe) runs as.
shards_of() {
  local own="VINTREL_WINE_SHARDS_${1//[^A-Za-z0-9_]/_}"
  echo "${!own:-$SHARDS}"
}

# A prefix of its own in the build folder; headless; no Mono or Gecko
# installer; Wine's own messages off.
export WINEPREFIX=$BUILD/${VINTREL_WINE_PREFIX:-wineprefix} WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ "${VINTREL_WINE_DISPLAY:-0}" != 1 ]; then export DISPLAY= WAYLAND_DISPLAY=; fi
# Wine's Recycle Bin is the freedesktop trash of XDG_DATA_HOME: the prefix's own.
export XDG_DATA_HOME=$BUILD/wine-xdg-data${VINTREL_WINE_PREFIX:+-$VINTREL_WINE_PREFIX}
mkdir -p "$XDG_DATA_HOME"
export VINTREL_LANG=en
WINE=$(command -v wine64 || command -v wine)
# prepare_prefix <prefix>: made once (Windows 10, no crash dialog on a display).
prepare_prefix() {
  local start
  if [ ! -f "$1/system.reg" ]; then
    start=$(date +%s)
    WINEPREFIX=$1 DISPLAY= "$WINE" wineboot --init >>"$BUILD/wineboot.log" 2>&1
    # The Windows the program supports (Wine's prefixes say Windows 7).
    WINEPREFIX=$1 DISPLAY= "$WINE" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >>"$BUILD/wineboot.log" 2>&1
    WINEPREFIX=$1 wineserver -w
    echo "Wine prefix created in $(($(date +%s) - start)) s: $1"
  fi
  # A crash on a display ends the binary with Wine's report in its log, not
  # with a crash dialog waiting for a click until the time limit.
  if [ -n "${DISPLAY:-}" ] && ! grep -q '^"ShowCrashDialog"=dword:00000000' "$1/user.reg" 2>/dev/null; then
    WINEPREFIX=$1 DISPLAY= "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      >>"$BUILD/wineboot.log" 2>&1
    WINEPREFIX=$1 wineserver -w
  fi
}
# One Wine session is one machine: every process of it sees the others. A
# binary whose tests start a program named like the game's (test_game starts
# its own copy as RAGEPluginHook.exe) would make the game look running to the
# process checks of the binaries beside it, so it runs in a prefix (and a
# wineserver) of its own.
# The other shards are spread over VINTREL_WINE_SERVERS prefixes (the first
# is WINEPREFIX itself, the others WINEPREFIX-2, -3, ...), each with its own
# wineserver: Wine's server crashes now and then under the crash walks' load,
# and the fewer processes one serves, the fewer it takes with it.
OWN_PREFIX=" ${VINTREL_WINE_OWN_PREFIX-test_game} "
SERVERS=${VINTREL_WINE_SERVERS:-1}
# prefix_of <binary name> <n>: the prefix of the binary's shard that is the
# n-th shard of the run.
prefix_of() {
  case "$OWN_PREFIX" in
    *" $1 "*) echo "$WINEPREFIX-$1" ;;
    *) if [ $(($2 % SERVERS)) -eq 0 ]; then echo "$WINEPREFIX"; else echo "$WINEPREFIX-$(($2 % SERVERS + 1))"; fi ;;
  esac
}

# The exclusion list as a GoogleTest filter of negatives.
excluded=()
while IFS= read -r line; do
  name=${line%%#*}
  name=${name//[[:space:]]/}
  [ -n "$name" ] && excluded+=("$name")
done <"$HERE/excluded.txt"
skipped_too=()
if [ -n "${VINTREL_WINE_SKIP:-}" ]; then IFS=: read -ra skipped_too <<<"$VINTREL_WINE_SKIP"; fi
filter=${VINTREL_WINE_ONLY:-*}
negatives=("${excluded[@]}" "${skipped_too[@]}")
if [ ${#negatives[@]} -gt 0 ]; then
  filter="${VINTREL_WINE_ONLY:-}-$(IFS=:; echo "${negatives[*]}")"
fi

# Absolute paths: the run changes into the build folder before starting them.
binaries=()
for exe in "$@"; do binaries+=("$(realpath "$exe")"); done
if [ ${#binaries[@]} -eq 0 ] && [ -f "$BUILD/windows-engine-tests.txt" ]; then
  mapfile -t binaries < <(sort "$BUILD/windows-engine-tests.txt")
elif [ ${#binaries[@]} -eq 0 ]; then
  mapfile -t binaries < <(find "$BUILD/bin" -maxdepth 1 -name 'test_*.exe' | sort)
fi
if [ ${#binaries[@]} -eq 0 ]; then
  echo "windows: no test binaries in $BUILD/bin" >&2
  exit 1
fi

# Shard by shard across the binaries, so that the first shards of every
# binary start first; each shard with its prefix.
declare -A exe_of=() prefix_for=()
items=()
most=$SHARDS
for exe in "${binaries[@]}"; do
  n=$(shards_of "$(basename "$exe" .exe)")
  if [ "$n" -gt "$most" ]; then most=$n; fi
done
nth=0
for ((shard = 0; shard < most; shard++)); do
  for exe in "${binaries[@]}"; do
    [ "$shard" -lt "$(shards_of "$(basename "$exe" .exe)")" ] || continue
    items+=("$exe:$shard")
    exe_of[$(basename "$exe" .exe).$shard]=$exe
    prefix_for[$(basename "$exe" .exe).$shard]=$(prefix_of "$(basename "$exe" .exe)" "$nth")
    nth=$((nth + 1))
  done
done
# The prefixes the shards use, made side by side where new.
mapfile -t prefixes < <(printf '%s\n' "${prefix_for[@]}" | sort -u)
for prefix in "${prefixes[@]}"; do prepare_prefix "$prefix" & done
wait

LOGS=$BUILD/${VINTREL_WINE_LOGS:-wine-logs}
rm -rf "$LOGS"
mkdir -p "$LOGS"
start=$(date +%s)
cd "$BUILD"

# server_pid <prefix>: the process id of the wineserver serving <prefix>, or
# nothing. A wineserver works in a folder named after the prefix folder's
# device and inode ("server-<dev>-<inode>", both in hexadecimal), whatever
# temporary folder holds it.
server_pid() {
  local dir pid
  dir="server-$(stat -c %D "$1")-$(printf %x "$(stat -c %i "$1")")"
  for pid in $(pgrep -f 'wineserver(64|32)? ' || true); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in
      */"$dir") echo "$pid"; return 0 ;;
    esac
  done
}
# start_servers <round>: a wineserver for every prefix, started before the
# round's shards and kept running until stop_servers, whatever the shards do.
# Wine's own start-up, with a server that ends the moment its last process
# ends, lets the first processes of a round end up with a server that goes
# away beneath them: they then hang without a word until the time limit. The
# servers' process ids go to <logs>/wineservers.<round> ("pid prefix"), which
# the watcher keeps an eye on.
start_servers() {
  local prefix pid tries
  : >"$LOGS/wineservers.$1"
  for prefix in "${prefixes[@]}"; do
    # A server still running (one that ends with its last program) is
    # waited for first: "wineserver -p" starts none beside it.
    # Its own output (a crash report) goes to <logs>/wineserver.<round>.log.
    if ! WINEPREFIX=$prefix wineserver -p 2>>"$LOGS/wineserver.$1.log"; then
      WINEPREFIX=$prefix timeout 60 wineserver -w || true
      if ! WINEPREFIX=$prefix wineserver -p 2>>"$LOGS/wineserver.$1.log"; then
        echo "windows: Wine programs of $prefix still run; its wineserver is not watched" >&2
        continue
      fi
    fi
    pid=
    for ((tries = 0; tries < 100; tries++)); do
      pid=$(server_pid "$prefix")
      [ -n "$pid" ] && break
      sleep 0.1
    done
    if [ -z "$pid" ]; then
      echo "windows: the wineserver of $prefix did not start" >&2
      return 1
    fi
    echo "$pid $prefix" >>"$LOGS/wineservers.$1"
  done
}
# stop_servers: ends each prefix's wineserver, with any program a test started
# and left open (a file manager's window opened on a folder).
stop_servers() {
  local prefix
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$prefix timeout 60 wineserver -w || true
  done
}

# A crashed wineserver writes "wineserver crashed, please enable coredumps"
# to its own output (the log of whoever started it, which may be gone by
# then), and its processes can end a thread at a time without a word: the
# rest of them then hang until their time limit. A watcher looks at the
# running logs every two seconds, and at the round's wineservers: when the
# message appears, or a wineserver started for the round has gone, it ends
# every shard still running (each runs under timeout, in a process group of
# its own) and names them in wineserver-crashed.<round>; the round starts no
# more shards. Those shards, and the ones not started, run in a new round
# with new wineservers (see ROUNDS below).
watch_for_crash() {
  local round=$1 mark=$LOGS/wineserver-crashed.$1 seen pidfile base gone pid prefix name hit
  local -A crashed_prefix=()
  : >"$mark"
  while [ ! -e "$LOGS/.done.$round" ]; do
    sleep 2
    crashed_prefix=()
    # Shards whose output tells of the crash and that are not yet named.
    # (The server's own log says so too; the gone server is seen below.)
    seen=$(grep -l 'wineserver crashed' "$LOGS"/*.raw "$LOGS"/*.log 2>/dev/null | grep -v '/wineserver\.[0-9]*\.log$' |
      sed 's#.*/##; s/\.raw$//; s/\.log$//' | sort -u | comm -23 - <(sort -u "$mark")) || true
    for name in $seen; do
      echo "$name" >>"$mark"
      crashed_prefix[$(cat "$LOGS/$name.prefix")]=1
    done
    # A round's wineserver that has gone (each is watched until it is first
    # found gone: its shards are then ended).
    gone=
    while read -r pid prefix; do
      [ -e "$LOGS/.gone.$round.$pid" ] && continue
      if ! kill -0 "$pid" 2>/dev/null; then
        touch "$LOGS/.gone.$round.$pid"
        gone+="${gone:+, }${prefix##*/}"
        crashed_prefix[$prefix]=1
      fi
    done <"$LOGS/wineservers.$round"
    [ ${#crashed_prefix[@]} -gt 0 ] || continue
    date '+%H:%M:%S' >>"$mark.at"
    if [ -n "$gone" ]; then echo "the wineserver of $gone ended at $(date '+%H:%M:%S')" >>"$LOGS/wineservers-gone.$round"; fi
    # The crashed prefixes' shards still running are ended and named; the
    # other prefixes' shards run on.
    hit=()
    for pidfile in "$LOGS"/*.pid; do
      [ -e "$pidfile" ] || continue
      base=${pidfile%.pid}
      [ -e "$base.rc" ] && continue
      [ -n "${crashed_prefix[$(cat "$base.prefix")]:-}" ] || continue
      echo "${base##*/}" >>"$mark"
      hit+=("$pidfile")
      kill -TERM "$(cat "$pidfile")" 2>/dev/null || true
    done
    sleep 5
    for pidfile in "${hit[@]}"; do
      [ -e "${pidfile%.pid}.rc" ] && continue
      kill -KILL -- "-$(cat "$pidfile")" 2>/dev/null || true
    done
    for prefix in "${!crashed_prefix[@]}"; do
      WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    done
    # The servers just ended are not news.
    while read -r pid prefix; do
      if [ -n "${crashed_prefix[$prefix]:-}" ]; then touch "$LOGS/.gone.$round.$pid"; fi
    done <"$LOGS/wineservers.$round"
  done
}

# run_shard <exe> <shard>: one shard under timeout, into <log>.raw, then
# <log>.log and <log>.rc. timeout makes a process group of its own, so the
# watcher can end the shard with every process it started.
run_shard() {
  local exe=$1 shard=$2 name log rc=0
  name=$(basename "$exe" .exe)
  log=$LOGS/$name.$shard
  rm -f "$log.rc" "$log.pid"
  echo "${prefix_for[$name.$shard]}" >"$log.prefix"
  local try
  for try in 1 2; do
    rc=0
    WINEPREFIX=${prefix_for[$name.$shard]} GTEST_TOTAL_SHARDS=$(shards_of "$name") GTEST_SHARD_INDEX=$shard \
      timeout --kill-after=30 "$TIMEOUT" "$WINE" "$exe" --gtest_filter="$filter" >"$log.raw" 2>&1 &
    echo $! >"$log.pid"
    wait $! || rc=$?
    # Wine now and then ends a program it was starting with status 0 before
    # the program wrote a line: that shard never ran, and runs once more.
    if [ "$rc" -ne 0 ] || [ -s "$log.raw" ]; then break; fi
    echo "$name.$shard: Wine ended it before it started; it runs again" >&2
  done
  tr -d '\r' <"$log.raw" >"$log.log" && rm "$log.raw"
  echo "$rc" >"$log.rc"
}

# run_round <round> <exe:shard>...: the shards, JOBS at a time.
run_round() {
  local round=$1 running=0 item
  shift
  start_servers "$round" || return 1
  watch_for_crash "$round" &
  local watcher=$!
  for item in "$@"; do
    # After a crash the rest wait for the next round.
    if [ -s "$LOGS/wineserver-crashed.$round" ] || [ -s "$LOGS/wineservers-gone.$round" ]; then continue; fi
    run_shard "${item%:*}" "${item##*:}" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || true
    running=$((running - 1))
  done
  touch "$LOGS/.done.$round"
  wait "$watcher" || true
  stop_servers
}

# count <pattern> <log>: the number in GoogleTest's summary line, 0 without one.
count() { sed -n "s/^\[ *$1 *\] \([0-9]*\) tests\?[,.].*/\1/p" "$2" | tail -1; }

# A round whose wineserver crashed or went away is followed by a round of
# the shards it ended; a third crash in a row ends the run as failed (Wine's
# server crashes now and then under the crash walks' load; it is not the
# tests' doing, but three in a row would be worth a look).
ROUNDS=${VINTREL_WINE_ROUNDS:-3}
round=1
crashed=""
this=("${items[@]}")
while :; do
  run_round "$round" "${this[@]}"
  # Shards that Wine ended in the middle of a case with status 0 (no test
  # ends its process that way: the process lost its wineserver connection
  # or its threads without a word) run again too, named here.
  cut_short=()
  for item in "${this[@]}"; do
    shard_name=$(basename "${item%:*}" .exe).${item##*:}
    [ -f "$LOGS/$shard_name.log" ] && [ -s "$LOGS/$shard_name.log" ] || continue
    [ -z "$(count PASSED "$LOGS/$shard_name.log")" ] && [ -z "$(count FAILED "$LOGS/$shard_name.log")" ] || continue
    [ "$(cat "$LOGS/$shard_name.rc" 2>/dev/null)" = 0 ] && cut_short+=("$shard_name")
  done
  if [ ! -s "$LOGS/wineserver-crashed.$round" ] && [ ! -s "$LOGS/wineservers-gone.$round" ] && [ ${#cut_short[@]} -eq 0 ]; then break; fi
  if [ -s "$LOGS/wineservers-gone.$round" ]; then cat "$LOGS/wineservers-gone.$round"; fi
  if [ ${#cut_short[@]} -gt 0 ]; then
    echo "Wine ended these shards with status 0 in the middle of a case (round $round):"
    for shard_name in "${cut_short[@]}"; do
      echo "  $shard_name: $({ grep '^\[ RUN      \]' "$LOGS/$shard_name.log" || true; } | tail -1)"
    done
  fi
  if [ "$round" -ge "$ROUNDS" ]; then
    if [ -s "$LOGS/wineserver-crashed.$round.at" ]; then
      crashed="the wineserver crashed in round $round of $ROUNDS, at $(head -1 "$LOGS/wineserver-crashed.$round.at")"
      echo "The wineserver crashed again at $(head -1 "$LOGS/wineserver-crashed.$round.at"), in:"
      sort -u "$LOGS/wineserver-crashed.$round" | sed 's/^/  /'
    fi
    break
  fi
  printf '%s\n' "${cut_short[@]}" >>"$LOGS/wineserver-crashed.$round"
  # Shards started while the watcher was ending the others (the round goes
  # on starting them) are ended with the old wineserver too, unnamed: after
  # a crash every shard of the round without a summary runs again with
  # those it named.
  if [ -s "$LOGS/wineserver-crashed.$round.at" ]; then
    for item in "${this[@]}"; do
      shard_name=$(basename "${item%:*}" .exe).${item##*:}
      [ -f "$LOGS/$shard_name.log" ] && [ -n "$(count PASSED "$LOGS/$shard_name.log")" ] || echo "$shard_name" >>"$LOGS/wineserver-crashed.$round"
    done
  fi
  mapfile -t ended < <(grep -v '^$' "$LOGS/wineserver-crashed.$round" | sort -u)
  this=()
  for shard_name in "${ended[@]}"; do
    this+=("${exe_of[$shard_name]}:${shard_name##*.}")
    # The ended shard's output stays beside the new one's.
    mv "$LOGS/$shard_name.log" "$LOGS/$shard_name.crashed.$round.txt" 2>/dev/null || true
  done
  if [ -s "$LOGS/wineserver-crashed.$round.at" ]; then
    echo "The wineserver crashed or went away at $(head -1 "$LOGS/wineserver-crashed.$round.at"); with the shards above, the ${#this[@]} shards run again:"
  else
    echo "The ${#this[@]} shards run again:"
  fi
  printf '  %s\n' "${ended[@]}"
  round=$((round + 1))
done

passed=0 failed=0 skipped=0 broken=0
details=""
for exe in "${binaries[@]}"; do
 name=$(basename "$exe" .exe)
 for ((shard = 0; shard < $(shards_of "$name"); shard++)); do
  log=$LOGS/$name.$shard.log
  rc=$(cat "$LOGS/$name.$shard.rc")
  p=$(count PASSED "$log")
  f=$(count FAILED "$log")
  s=$(count SKIPPED "$log")
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  skipped=$((skipped + ${s:-0}))
  if [ -n "${f:-}" ] && [ "${f:-0}" -gt 0 ]; then
    echo "$name: failed tests (log: $log):"
    sed -n 's/^\[  FAILED  \] \([^ ]*\.[^ ]*\).*/  \1/p' "$log" | sort -u
    # What each failed case printed, shown again at the end of the run: a CI
    # that keeps only the tail of the output still says why.
    while read -r case; do
      details+="--- $case ($log)"$'\n'
      details+=$(awk -v c="$case" '$0 == "[ RUN      ] " c {on = 1; buf = ""; next}
        on && index($0, "[       OK ] " c) == 1 {on = 0; next}
        on && index($0, "[  FAILED  ] " c) == 1 {printf "%s", buf; exit}
        on {buf = buf $0 "\n"}' "$log" | head -n 40 || true)$'\n'
    done < <(sed -n 's/^\[  FAILED  \] \([^ ]*\.[^ ]*\) (.*/\1/p' "$log" | sort -u)
  fi
  if [ -z "$p" ] || { [ "$rc" -ne 0 ] && [ "${f:-0}" -eq 0 ]; }; then
    echo "$name: ended without a test summary (exit status $rc; log: $log); the last case started:"
    { grep '^\[ RUN      \]' "$log" || true; } | tail -1 | sed 's/^/  /'
    broken=$((broken + 1))
  fi
  if [ -n "${s:-}" ] && [ "${s:-0}" -gt 0 ]; then
    echo "$name: skipped tests:"
    sed -n 's/^\[  SKIPPED \] \([^ ]*\.[^ ]*\).*/  \1/p' "$log" | sort -u
  fi
 done
done
if [ -n "$details" ]; then
  echo "What the failed cases printed:"
  printf '%s' "$details"
fi
echo "Wine ran ${#binaries[@]} test binaries in $(($(date +%s) - start)) s (logs: $LOGS)"
closing="windows: $passed passed, $failed failed, $skipped skipped, ${#excluded[@]} excluded"
if [ "$broken" -gt 0 ]; then closing+=", $broken binaries crashed"; fi
if [ -n "$crashed" ]; then closing+=", $crashed"; fi
echo "$closing"
[ "$failed" -eq 0 ] && [ "$broken" -eq 0 ] && [ -z "$crashed" ]
