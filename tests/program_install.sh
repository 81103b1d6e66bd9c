#!/usr/bin/env bash
# The installed program, as a user gets it from `cmake --install`: installs the
# build into a temporary prefix and runs the installed `vintrel` from there
# (its version, its usage, a wrong command line, a refused headless run, its
# window with the installed data and icon), and validates the desktop entry
# and, where appstreamcli is installed, the AppStream metadata.
#   program_install.sh BUILD_DIR
set -u
BUILD=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache"
fail() { echo "FAIL: $*"; exit 1; }
P="$T/prefix"
cmake --install "$BUILD" --prefix "$P" >"$T/install.log" 2>&1 || { cat "$T/install.log"; fail "cmake --install"; }
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$VERSION" ] || fail "no project version in $BUILD/CMakeCache.txt"

for f in bin/vintrel libexec/vintrel/vintrel-gui share/vintrel/lang/sv.po share/vintrel/data/compat.json \
    share/vintrel/corvaneignore.example share/applications/net.vintrel.Vintrel.desktop \
    share/metainfo/net.vintrel.Vintrel.metainfo.xml share/icons/hicolor/scalable/apps/vintrel.svg \
    share/icons/hicolor/48x48/apps/vintrel.png share/icons/hicolor/128x128/apps/vintrel.png \
    share/icons/hicolor/256x256/apps/vintrel.png share/man/man1/vintrel.1; do
    [ -f "$P/$f" ] || fail "not installed: $f"
done
[ -x "$P/bin/vintrel" ] && [ -x "$P/libexec/vintrel/vintrel-gui" ] || fail "the programs are not executable"
[ ! -e "$P/bin/vintrel-gui" ] || fail "the window program was installed beside vintrel"
file_png_size() { python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$1"; }
for s in 48 128 256; do
    [ "$(file_png_size "$P/share/icons/hicolor/${s}x${s}/apps/vintrel.png")" = "$s $s" ] || fail "the ${s}x$s icon's size"
done

V="$P/bin/vintrel"
# --version and --help: stdout, exit 0, no display needed.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$V" --version 2>"$T/err"); rc=$?
[ "$rc" = 0 ] && [ "$out" = "Vintrel $VERSION" ] && [ ! -s "$T/err" ] || fail "--version: exit $rc, '$out', $(cat "$T/err")"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$V" --help 2>"$T/err"); rc=$?
[ "$rc" = 0 ] && [ ! -s "$T/err" ] || fail "--help: exit $rc, $(cat "$T/err")"
for want in "Usage: vintrel" --game-dir --snapshot-dir --config-file --scheduled-snapshot --schedule-log "Exit codes:"; do
    echo "$out" | grep -qF -- "$want" || fail "--help does not name $want"
done
# A wrong command line: what was wrong and the hint on stderr, exit 2, no window even with a display.
for args in "--bogus" "--game-dir" "--gui-test report"; do
    # shellcheck disable=SC2086
    out=$(DISPLAY=:99 "$V" $args 2>&1 >/dev/null); rc=$?
    [ "$rc" = 2 ] || fail "'$args': exit $rc"
    echo "$out" | grep -q "^vintrel: " && echo "$out" | grep -qF "Try 'vintrel --help'" || fail "'$args': $out"
done
out=$(DISPLAY=:99 "$V" --game-dir "$T/no-such-folder" 2>&1); rc=$?
[ "$rc" = 2 ] && echo "$out" | grep -qF "does not exist: $T/no-such-folder" || fail "missing --game-dir: exit $rc, $out"

# A headless run, refused for want of a schedule: exit 1 and its line.
mkdir -p "$T/game/update"
echo exe > "$T/game/GTA5.exe"
echo rpf > "$T/game/update/update.rpf"
: > "$T/cfg.ini"
for try in 1 2 3 4 5; do
    out=$(env -u DISPLAY "$V" --scheduled-snapshot --config-file "$T/cfg.ini" --schedule-log "$T/run.log" \
        --game-dir "$T/game" --snapshot-dir "$T/snaps" 2>&1); rc=$?
    echo "$out" | grep -q "already_running" || break
    sleep 1
done
[ "$rc" = 1 ] && echo "$out" | grep -q "^not_included: " || fail "refused headless run: exit $rc, $out"
grep -q '"outcome":"not_included"' "$T/run.log" || fail "refused headless run: no log line"
# Without a display: the hint names the installed program.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$V" 2>&1); rc=$?
[ "$rc" = 2 ] && echo "$out" | grep -qF "$(printf '%q' "$V") --scheduled-snapshot" || fail "no display: exit $rc, $out"

# The window, from the installed program: it finds the installed data (no
# warning), shows the installed icon, carries the desktop entry's window
# class, and opens within the screen's work area also at GDK_SCALE=2.
cat > "$T/window.sh" <<'SH'
set -u
V=$1 T=$2
env GDK_SCALE=2 "$V" --config-file "$T/cfg.ini" --game-dir "$T/game" --snapshot-dir "$T/snaps" \
    --test-installations none >"$T/gui.log" 2>&1 &
pid=$!
id=
for _ in $(seq 300); do
    id=$(xwininfo -root -tree 2>/dev/null | grep -F '"Vintrel ' | grep -v '"Vintrel": ' | awk '{print $1}' | head -n 1)
    [ -n "$id" ] && sleep 1 && break
    sleep 0.1
done
[ -n "$id" ] || { echo "no window"; kill "$pid"; exit 1; }
xprop -id "$id" WM_CLASS > "$T/props" 2>&1
xprop -id "$id" _NET_WM_ICON 2>&1 | head -n 1 >> "$T/props"
# The outer frame's size (openbox reparents the window).
frame=$(xwininfo -id "$id" -children | sed -n 's/^  Parent window id: \(0x[0-9a-f]*\).*/\1/p')
xwininfo -id "$frame" > "$T/frame" 2>&1
xwininfo -id "$id" > "$T/client" 2>&1
xprop -root _NET_WORKAREA > "$T/workarea" 2>&1
kill "$pid"
wait "$pid" 2>/dev/null
exit 0
SH
bash "$(dirname "$0")/gui_run.sh" bash "$T/window.sh" "$V" "$T" > "$T/window.log" 2>&1 || {
    cat "$T/window.log" "$T/gui.log"; fail "the installed window did not open"; }
if grep -q "data files were not found" "$T/gui.log"; then cat "$T/gui.log"; fail "the installed program misses its data"; fi
grep -q 'WM_CLASS(STRING) = "vintrel", "Vintrel"' "$T/props" || fail "window class: $(cat "$T/props")"
grep -q '_NET_WM_ICON(CARDINAL) = ' "$T/props" || fail "the window has no icon: $(cat "$T/props")"
# The whole window within the 1280x1024 screen of gui_run.sh.
read -r fx fy fw fh < <(awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /^  Width/{w=$NF}
    /^  Height/{h=$NF} END{print x, y, w, h}' "$T/client")
[ "$fx" -ge 0 ] && [ "$fy" -ge 0 ] && [ $((fx + fw)) -le 1280 ] && [ $((fy + fh)) -le 1024 ] ||
    fail "the window lies outside the screen at GDK_SCALE=2: $fx,$fy ${fw}x$fh ($(cat "$T/workarea"))"

# A copy of the two programs without their data says so at start (the time
# limit leaves room for a start on a busy machine under the sanitizers).
mkdir "$T/copy"
cp "$V" "$P/libexec/vintrel/vintrel-gui" "$T/copy/"
bash "$(dirname "$0")/gui_run.sh" timeout 20 "$T/copy/vintrel" --self-test "$T/copy-report.txt" \
    --config-file "$T/cfg.ini" --game-dir "$T/game" --snapshot-dir "$T/snaps" --test-installations none \
    >"$T/copy.log" 2>&1
grep -q "compat.json (looked for: $T/copy/data/compat.json)" "$T/copy.log" ||
    { cat "$T/copy.log"; fail "the copy without data did not say so"; }

desktop-file-validate "$P/share/applications/net.vintrel.Vintrel.desktop" || fail "desktop-file-validate"
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$P/share/metainfo/net.vintrel.Vintrel.metainfo.xml" >"$T/as.log" 2>&1 ||
        { cat "$T/as.log"; fail "appstreamcli validate"; }
fi
echo "ok"
