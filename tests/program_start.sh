#!/usr/bin/env bash
# The program from outside, as a user starts it: without a display it says how
# to run headless; with one (under Xvfb) it opens its window and keeps running.
set -u
VINTREL=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache"
fail() { echo "FAIL: $*"; exit 1; }

out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$VINTREL" 2>&1)
rc=$?
[ "$rc" = 2 ] || fail "without a display: exit $rc"
echo "$out" | grep -q -- "--scheduled-snapshot" || fail "without a display: no headless hint: $out"

# The window program started itself without a display names the program to start.
gui_out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$(dirname "$VINTREL")/vintrel-gui" 2>&1)
rc=$?
[ "$rc" = 2 ] || fail "the window program without a display: exit $rc"
echo "$gui_out" | grep -qF -- "$(printf '%q' "$VINTREL") --scheduled-snapshot" ||
    fail "the window program's hint does not name $VINTREL: $gui_out"
# A program without its window program beside it says so.
mkdir "$T/alone"
cp "$VINTREL" "$T/alone/vintrel"
alone_out=$(DISPLAY=:1 "$T/alone/vintrel" 2>&1)
rc=$?
[ "$rc" = 2 ] || fail "without the window program: exit $rc"
echo "$alone_out" | grep -qF "window program could not be started ($T/alone/vintrel-gui)" ||
    fail "without the window program: $alone_out"

mkdir -p "$T/game/update"
echo exe > "$T/game/GTA5.exe"
# The hint's command lines, as a user would paste them, take a snapshot.
hint=$(echo "$out" | sed -n 's/^  //p')
[ -n "$hint" ] || fail "without a display: no command lines in the hint: $out"
game_q=$(printf '%q' "$T/game"); snaps_q=$(printf '%q' "$T/hint-snaps")
hint=$(echo "$hint" | sed "s|--game-dir DIR|--game-dir $game_q|; s|--snapshot-dir DIR|--snapshot-dir $snaps_q|")
# The scheduled-run mutex is the account's: a test of another binary may hold it for a moment.
for try in 1 2 3 4 5; do
    (cd "$T" && TMPDIR="$T" XDG_DATA_HOME="$T/data" bash -c "$hint" >"$T/hint.log" 2>&1)
    rc=$?
    grep -q "already running" "$T/hint.log" || break
    sleep 1
done
[ "$rc" = 0 ] || { cat "$T/hint.log"; fail "the hint's command exits $rc: $hint"; }
ls "$T/hint-snaps" | grep -q '^scheduled_' || fail "the hint's command took no snapshot: $(cat "$T/hint.log")"
echo rpf > "$T/game/update/update.rpf"
# With a display the window stays open until it is closed: still running after 4 s.
bash "$(dirname "$0")/gui_run.sh" timeout 4 "$VINTREL" --config-file "$T/cfg.ini" --game-dir "$T/game" \
    --snapshot-dir "$T/snaps" --test-installations none >"$T/gui.log" 2>&1
rc=$?
[ "$rc" = 124 ] || { cat "$T/gui.log"; fail "with a display: exit $rc instead of running until stopped"; }
# GTK's own complaints at start (a window shown from a size its menu bar does not fit).
if grep -q "Gtk-CRITICAL" "$T/gui.log"; then cat "$T/gui.log"; fail "the start printed a Gtk-CRITICAL"; fi
# A one-run folder is not written to the settings.
if [ -f "$T/cfg.ini" ] && grep -q "GameDir=" "$T/cfg.ini"; then fail "the --game-dir folder was saved"; fi
echo "ok"
