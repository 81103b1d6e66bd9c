#!/usr/bin/env bash
# The headless scheduled run from outside, as Task Scheduler's stand-in starts
# it: each refusal and a real snapshot, with their exit codes and log lines.
set -u
VINTREL=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache"
fail() { echo "FAIL: $*"; exit 1; }
run() {  # expected-code expected-outcome args...
    local want=$1 outcome=$2; shift 2
    local rc try
    # The scheduled-run mutex is the account's: a test of another binary may hold it for a moment.
    for try in 1 2 3 4 5; do
        "$VINTREL" --scheduled-snapshot --config-file "$T/cfg.ini" --schedule-log "$T/run.log" "$@" >/dev/null 2>&1
        rc=$?
        tail -n 1 "$T/run.log" | grep -q '"outcome":"already_running"' || break
        sleep 1
    done
    [ "$rc" = "$want" ] || fail "exit $rc, wanted $want for $outcome ($*)"
    tail -n 1 "$T/run.log" | grep -q "\"outcome\":\"$outcome\"" || fail "log line for $outcome: $(tail -n 1 "$T/run.log")"
}
mkdir -p "$T/game/update" "$T/enhanced/update"
echo exe > "$T/game/GTA5.exe"
echo data > "$T/game/update/update.rpf"
echo exe > "$T/enhanced/GTA5.exe"
echo exe > "$T/enhanced/GTA5_Enhanced.exe"

: > "$T/cfg.ini"
run 1 not_included --game-dir "$T/game" --snapshot-dir "$T/snaps"
printf '[Schedule]\nFrequency=daily\nHour=3\nMinute=0\n' > "$T/cfg.ini"
run 1 no_game_folder --snapshot-dir "$T/snaps"
run 1 no_game_folder --game-dir "$T/enhanced" --snapshot-dir "$T/snaps"
# A folder given on the command line is refused with what it lacks.
tail -n 1 "$T/run.log" | grep -q 'is not a GTA V Legacy folder (it holds GTA5_Enhanced.exe' ||
    fail "--game-dir refusal: $(tail -n 1 "$T/run.log")"
run 1 no_game_folder --game-dir "$T" --snapshot-dir "$T/snaps"
tail -n 1 "$T/run.log" | grep -q 'is not a GTA V Legacy folder (it has no GTA5.exe or PlayGTAV.exe)' ||
    fail "--game-dir refusal: $(tail -n 1 "$T/run.log")"
run 1 no_game_folder --game-dir "$T/game" --snapshot-dir ""
run 0 done --game-dir "$T/game" --snapshot-dir "$T/snaps"
ls "$T/snaps" | grep -q '^scheduled_[0-9]\{8\}_[0-9]\{6\}$' || fail "no scheduled snapshot in $(ls "$T/snaps")"
[ -f "$T/snaps/$(ls "$T/snaps" | head -n 1)/snapshot.manifest" ] || fail "snapshot without its file list"
# Settings from the store: the game folder and the snapshot folder.
printf 'GameDir=%s\nSnapshotDir=%s\n' "$T/game" "$T/snaps2" > "$T/cfg.ini"
printf '[Schedule]\nFrequency=hours\nEveryHours=6\nHour=1\nMinute=0\n' >> "$T/cfg.ini"
sleep 1
run 0 done
[ -d "$T/snaps2" ] || fail "the stored snapshot folder was not used"
# "Every 5 hours": the run sets the timer to the rhythm's next run through the user's systemctl.
mkdir -p "$T/bin" "$T/config/systemd/user"
printf '#!/bin/sh\necho "$*" >> "%s/systemctl.calls"\n' "$T" > "$T/bin/systemctl"
chmod +x "$T/bin/systemctl"
from=$(( $(date +%s) - 7 * 3600 ))
printf '[Timer]\nOnCalendar=2000-01-01 00:00:00 UTC\nX-VintrelRhythmFrom=%s\nPersistent=true\n' "$from" \
    > "$T/config/systemd/user/vintrel-scheduled-snapshot.timer"
printf 'GameDir=%s\nSnapshotDir=%s\n[Schedule]\nFrequency=hours\nEveryHours=5\nHour=1\nMinute=0\n' "$T/game" \
    "$T/snaps3" > "$T/cfg5.ini"
sleep 1
for try in 1 2 3 4 5; do
    PATH="$T/bin:$PATH" "$VINTREL" --scheduled-snapshot --config-file "$T/cfg5.ini" --schedule-log "$T/run.log" \
        >/dev/null 2>&1
    rc=$?
    tail -n 1 "$T/run.log" | grep -q '"outcome":"already_running"' || break
    sleep 1
done
[ "$rc" = 0 ] || fail "every 5 hours: the run failed: $(tail -n 1 "$T/run.log")"
next=$(date -u -d "@$(( from + 10 * 3600 ))" '+%Y-%m-%d %H:%M:%S UTC')
grep -qx "OnCalendar=$next" "$T/config/systemd/user/vintrel-scheduled-snapshot.timer" ||
    fail "every 5 hours: the timer is not set to $next: $(cat "$T/config/systemd/user/vintrel-scheduled-snapshot.timer")"
grep -qx -- "--user daemon-reload" "$T/systemctl.calls" && grep -qx -- "--user restart vintrel-scheduled-snapshot.timer" \
    "$T/systemctl.calls" || fail "every 5 hours: systemctl calls: $(cat "$T/systemctl.calls")"
# A log that cannot be written: exit 2 after a refusal, 0 after a snapshot.
lines=$(wc -l < "$T/run.log")
mkdir "$T/logdir"
"$VINTREL" --scheduled-snapshot --config-file "$T/cfg.ini" --schedule-log "$T/logdir" --game-dir "" >/dev/null 2>&1
[ $? = 2 ] || fail "unwritable log after a refusal must exit 2"
sleep 1
"$VINTREL" --scheduled-snapshot --config-file "$T/cfg.ini" --schedule-log "$T/logdir" >/dev/null 2>&1
[ $? = 0 ] || fail "unwritable log after a snapshot must exit 0"
[ "$(wc -l < "$T/run.log")" = "$lines" ] || fail "the log changed"
# The default log in the per-user data folder.
"$VINTREL" --scheduled-snapshot --config-file "$T/cfg.ini" --game-dir "" >/dev/null 2>&1
grep -q no_game_folder "$T/data/vintrel/scheduled_snapshots.log" || fail "default log"
# What killed runs left in the private work folders goes with the next run.
left="$T/cache/vintrel/tmp/vintrel_rpf_20261214_181700_AbCdEf"
mkdir -p "$left/deep"
"$VINTREL" --scheduled-snapshot --config-file "$T/cfg.ini" --schedule-log "$T/run.log" --game-dir "" >/dev/null 2>&1
[ -e "$left" ] && fail "a leftover work folder stayed"
# The headless run loads none of the window toolkit's libraries.
loaded=$(LD_DEBUG=libs "$VINTREL" --scheduled-snapshot --config-file "$T/cfg.ini" --schedule-log "$T/run.log" \
    --game-dir "" 2>&1 >/dev/null | grep 'calling init:')
echo "$loaded" | grep -q 'libwx_base' || fail "the loader's trace shows no libraries: $loaded"
echo "$loaded" | grep -E 'libwx_gtk|libgtk-|libgdk|libX11|libcairo|libpango' && fail "the headless run loads the window toolkit"
echo PASS
