#!/usr/bin/env bash
# Runs the Windows window program of a build folder (built with
# -DVINTREL_WINDOWS_GUI=ON) under Wine on a private Xvfb display with openbox
# (tests/gui_run.sh), in the build folder's own Wine prefix, with the given
# arguments; its output goes to <build>/wine-logs/gui-<first argument>.log and
# its exit code is this script's.
#
#   tests/windows/run_wine_gui.sh <build-win> --self-test <build-win>/gui-reports/self-test.txt
#   VINTREL_WINE_TIMEOUT  seconds the program may take (default 600)
#
# Synthetic game and snapshot folders belong on drive C: of the prefix
# (<build-win>/wineprefix/drive_c/...), given as C:\...: Wine reports the root
# of Z: (the whole Linux file system) as a reparse point by its path, so every
# folder on Z: is one "reached through a link" and the repair steps refuse it.
set -uo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <build folder> [program arguments ...]" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
shift
HERE=$(cd "$(dirname "$0")" && pwd)
TIMEOUT=${VINTREL_WINE_TIMEOUT:-600}
PROGRAM=$BUILD/bin/vintrel-gui.exe
[ -f "$PROGRAM" ] || { echo "no $PROGRAM: configure with -DVINTREL_WINDOWS_GUI=ON" >&2; exit 2; }

export WINEPREFIX=$BUILD/wineprefix WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
export XDG_DATA_HOME=$BUILD/wine-xdg-data
mkdir -p "$XDG_DATA_HOME" "$BUILD/wine-logs"
WINE=$(command -v wine64 || command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  DISPLAY= "$WINE" wineboot --init >"$BUILD/wineboot.log" 2>&1
  DISPLAY= "$WINE" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >>"$BUILD/wineboot.log" 2>&1
  wineserver -w
fi
# A crash ends the program with Wine's report and backtrace in the log.
# Otherwise Wine's crash dialog would wait on the private display for a click
# and the run would look like a hang until its time limit.
if ! grep -q '^"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg" 2>/dev/null; then
  DISPLAY= "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$BUILD/wineboot.log" 2>&1
  wineserver -w
fi
name=${1:-start}
name=${name#--}
LOG=$BUILD/wine-logs/gui-$name.log
start=$(date +%s)
# The program and its window run on the private display; the display's
# server is gone when the program has ended.
bash "$HERE/../gui_run.sh" timeout -k 10 "$TIMEOUT" "$WINE" "$PROGRAM" "$@" >"$LOG" 2>&1
rc=$?
wineserver -k 2>/dev/null
echo "vintrel-gui.exe $*: exit $rc in $(($(date +%s) - start)) s (log: $LOG)"
exit $rc
