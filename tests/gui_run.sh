#!/usr/bin/env bash
# Runs a command on a private headless X display (Xvfb) with a small window
# manager (openbox, with no key bindings of its own), a fixed font, theme and
# language, as every GUI test and test mode runs:
#   gui_run.sh COMMAND [ARGS...]
# The display number is chosen by the X server itself, so that parallel runs
# never race for one; the display is guarded by a cookie of its own.
set -u
T=$(mktemp -d)
cleanup() {
    [ -n "${WM_PID:-}" ] && kill "$WM_PID" 2>/dev/null
    [ -n "${X_PID:-}" ] && kill "$X_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
COOKIE=$(mcookie)
touch "$T/xauth"
xauth -q -f "$T/xauth" add ":0" . "$COOKIE"
Xvfb -displayfd 5 -auth "$T/xauth" -screen 0 1280x1024x24 -nolisten tcp 5>"$T/display" 2>"$T/xvfb.log" &
X_PID=$!
# A loaded machine (a whole test run in parallel) can take many seconds to
# start either server; the tests start only when both are there.
for _ in $(seq 1200); do [ -s "$T/display" ] && break; sleep 0.05; done
[ -s "$T/display" ] || { echo "Xvfb did not start"; cat "$T/xvfb.log"; exit 1; }
N=$(tr -d '[:space:]' < "$T/display")
xauth -q -f "$T/xauth" add ":$N" . "$COOKIE"
export DISPLAY=":$N" XAUTHORITY="$T/xauth"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_SCALE=1 GDK_DPI_SCALE=1
# A caller's GTK_THEME stands (dark pictures need it unset or "Adwaita:dark";
# "Adwaita" alone makes GTK ignore the program's wish for its dark variant).
export LC_ALL=C.UTF-8 GTK_THEME=${GTK_THEME-Adwaita} VINTREL_LANG=en
# GTK and GLib keep caches for the life of the process: no leak report.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
cat > "$T/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
XML
openbox --config-file "$T/rc.xml" --sm-disable >"$T/openbox.log" 2>&1 &
WM_PID=$!
WM_UP=
starts=1
for _ in $(seq 1200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && { WM_UP=1; break; }
    # On a loaded machine openbox can give up on a display that is not
    # answering yet: start it again, a few times.
    if ! kill -0 "$WM_PID" 2>/dev/null && [ "$starts" -lt 5 ]; then
        sleep 1
        openbox --config-file "$T/rc.xml" --sm-disable >>"$T/openbox.log" 2>&1 &
        WM_PID=$!
        starts=$((starts + 1))
    fi
    sleep 0.05
done
[ -n "$WM_UP" ] || { echo "openbox did not start within 60 s"; cat "$T/openbox.log"; exit 1; }
"$@"
