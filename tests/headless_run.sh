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
echo PASS
