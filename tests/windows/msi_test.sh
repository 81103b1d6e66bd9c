#!/usr/bin/env bash
# The Windows Installer package as a player gets it, under Wine in a fresh
# prefix of its own: an earlier version is installed first, then the package
# replaces it in place, the installed program starts from where it was
# installed, an earlier version refuses to install over it, and uninstalling
# removes the program and leaves the user's data. Each step prints one line
#   msi: <step> passed | msi: <step> failed: <why>
# and the last line is "msi: N passed, M failed"; the exit code is 1 when a
# step failed.
#
# The earlier version is built here with scripts/build-msi.sh from the same
# build folder, with one data file more that the package no longer has (the
# upgrade must remove it).
#
#   tests/windows/msi_test.sh <msi> [<windows build folder>]
#   The build folder defaults to the folder the package lies in.
#   VINTREL_MSI_SELF_TEST=0   leave out starting the window program's --self-test
#   VINTREL_MSI_KEEP=1        keep the Wine prefix (its path is printed)
set -uo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 <msi> [<windows build folder>]" >&2
  exit 2
fi
MSI=$(realpath "$1")
BUILD=$(cd "${2:-$(dirname "$MSI")}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
[ -f "$MSI" ] || { echo "msi: no package $MSI" >&2; exit 2; }
[ -f "$BUILD/generated/foundation/version.h" ] || { echo "msi: $BUILD is no configured build folder" >&2; exit 2; }

T=$(mktemp -d)
export WINEPREFIX=$T/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export XDG_DATA_HOME=$T/xdg-data
export DISPLAY= WAYLAND_DISPLAY=
WINE=$(command -v wine64 || command -v wine)
cleanup() {
  wineserver -k 2>/dev/null
  if [ "${VINTREL_MSI_KEEP:-0}" = 1 ]; then echo "msi: prefix kept in $WINEPREFIX"; else rm -rf "$T"; fi
}
trap cleanup EXIT
start=$(date +%s)
passed=0 failed=0
pass() { echo "msi: $1 passed"; passed=$((passed + 1)); }
fail() { echo "msi: $1 failed: $2"; failed=$((failed + 1)); }
finish() {
  echo "msi: $passed passed, $failed failed ($(($(date +%s) - start)) s)"
  [ "$failed" -eq 0 ]
  exit
}
# The Windows path of a file here (Wine's drive Z: is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
msiexec() {
  "$WINE" msiexec "$@" >>"$T/msiexec.log" 2>&1
  local rc=$?
  echo "msiexec $* ended with $rc" >>"$T/msiexec.log"
  return $rc
}
# What a failed step leaves to read once the prefix is gone: the log's last lines.
logtail() { tail -n 8 "$T/msiexec.log" 2>/dev/null | tr -d '\r' | tr '\n' ' '; }
# "<product code> <version>" of every installed product named Vintrel.
entries() {
  "$WINE" uninstaller --list 2>/dev/null | tr -d '\r' | while IFS='|' read -r code _ _ name; do
    [ "$name" = Vintrel ] || continue
    version=$("$WINE" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" /v DisplayVersion \
      2>/dev/null | tr -d '\r' | sed -n 's/.*DisplayVersion *REG_SZ *//p')
    [ -n "$version" ] || version=$("$WINE" reg query \
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" /v DisplayVersion 2>/dev/null |
      tr -d '\r' | sed -n 's/.*DisplayVersion *REG_SZ *//p')
    echo "$code $version"
  done
}

"$WINE" wineboot --init >"$T/wineboot.log" 2>&1
"$WINE" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >>"$T/wineboot.log" 2>&1
wineserver -w
local_app_data=$("$WINE" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
LOCAL=$(winepath -u "$local_app_data" 2>/dev/null)
roaming=$("$WINE" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
MENU=$(winepath -u "$roaming" 2>/dev/null)/Microsoft/Windows/Start\ Menu/Programs
DIR=$LOCAL/Programs/Vintrel
USERDATA=$LOCAL/vintrel
if [ -z "$LOCAL" ] || [ ! -d "$LOCAL" ]; then
  echo "msi: the Wine prefix has no local application data folder ($local_app_data)"
  exit 1
fi

# The earlier version: the version before the build's, from a copy of its
# bin folder with one data file more.
version=$(sed -n 's/^#define VINTREL_VERSION "\(.*\)"$/\1/p' "$BUILD/generated/foundation/version.h")
IFS=. read -r major minor patch <<<"$version"
if [ "$patch" -gt 0 ]; then earlier="$major.$minor.$((patch - 1))"
elif [ "$minor" -gt 0 ]; then earlier="$major.$((minor - 1)).0"
else earlier="$((major - 1)).0.0"; fi
OLD=$T/earlier-build
mkdir -p "$OLD/bin"
ln -s "$BUILD/generated" "$OLD/generated"
for f in "$BUILD/bin"/*; do ln -s "$f" "$OLD/bin/"; done
rm "$OLD/bin/data"
mkdir "$OLD/bin/data"
for f in "$BUILD/bin/data"/*; do ln -s "$f" "$OLD/bin/data/"; done
echo '{}' >"$OLD/bin/data/only-in-earlier.json"
if ! VINTREL_MSI_VERSION=$earlier bash "$ROOT/scripts/build-msi.sh" "$OLD" "$T/earlier.msi" >"$T/build-earlier.log" 2>&1; then
  fail "building the earlier version $earlier" "$(tail -3 "$T/build-earlier.log")"
  finish
fi

# 1. The earlier version installs for this user.
if msiexec /i "$(winpath "$T/earlier.msi")" /qn && [ "$(entries)" = "$(entries | head -1)" ] &&
   [ "$(entries | awk '{print $2}')" = "$earlier" ] && [ -f "$DIR/data/only-in-earlier.json" ]; then
  pass "install of the earlier version $earlier"
else
  fail "install of the earlier version $earlier" "entries: $(entries | tr '\n' ' '); data file: $([ -f "$DIR/data/only-in-earlier.json" ] && echo present || echo missing); log: $(logtail)"
fi
mkdir -p "$USERDATA"
echo "the player's own" >"$USERDATA/msi-test-user-file.txt"

# 2. The package replaces it in place: one entry, of the package's version,
# and the file only the earlier version had is gone.
if msiexec /i "$(winpath "$MSI")" /qn; then
  list=$(entries)
  if [ "$(wc -l <<<"$list")" -ne 1 ] || [ "$(awk '{print $2}' <<<"$list")" != "$version" ]; then
    fail "upgrade from $earlier to $version" "the installed entries are: $(tr '\n' ' ' <<<"$list")"
  elif [ -e "$DIR/data/only-in-earlier.json" ]; then
    fail "upgrade from $earlier to $version" "a file of the earlier version is still there"
  else
    pass "upgrade from $earlier to $version"
  fi
else
  fail "upgrade from $earlier to $version" "msiexec /i ended with an error (log: $T/msiexec.log)"
fi

# 3. Everything the program looks for beside itself is there, as built.
missing=()
for f in vintrel.exe vintrel-gui.exe corvaneignore.example data/compat.json; do
  cmp -s "$BUILD/bin/$f" "$DIR/$f" || missing+=("$f")
done
for f in "$BUILD"/bin/lang/*.po "$BUILD"/bin/icons/vintrel-*.png; do
  rel=${f#"$BUILD/bin/"}
  cmp -s "$f" "$DIR/$rel" || missing+=("$rel")
done
[ -f "$MENU/Vintrel.lnk" ] || missing+=("the Start menu shortcut")
if [ ${#missing[@]} -eq 0 ]; then
  pass "files in %LOCALAPPDATA%\\Programs\\Vintrel and the Start menu"
else
  fail "files in %LOCALAPPDATA%\\Programs\\Vintrel and the Start menu" "missing or different: ${missing[*]}"
fi

# 4. The installed program starts from there.
installed_exe="$local_app_data\\Programs\\Vintrel\\vintrel.exe"
out=$(cd "$T" && timeout -k 5 120 "$WINE" "$installed_exe" --version 2>"$T/version.err" | tr -d '\r')
if [ "$out" = "Vintrel $version" ]; then
  pass "vintrel.exe --version from the installed place"
else
  fail "vintrel.exe --version from the installed place" "it printed '$out' ($(head -c 300 "$T/version.err"))"
fi
if [ "${VINTREL_MSI_SELF_TEST:-1}" != 0 ]; then
  report=$T/self-test.txt
  rc=0
  # The window program joins the Wine server that is running; one started by
  # the steps above (without a display) would leave it without a display
  # driver, so it starts on a server of its own.
  wineserver -w
  (cd "$T" && bash "$ROOT/tests/gui_run.sh" timeout -k 10 600 "$WINE" \
    "$local_app_data\\Programs\\Vintrel\\vintrel-gui.exe" --self-test "$(winpath "$report")" >"$T/self-test.log" 2>&1) || rc=$?
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  if [ "$rc" -eq 0 ]; then
    pass "vintrel-gui.exe --self-test from the installed place"
  else
    fail "vintrel-gui.exe --self-test from the installed place" \
      "exit $rc: $(tail -5 "$T/self-test.log" "$report" 2>/dev/null | tr '\n' ' ' | head -c 600)"
  fi
fi

# 5. An earlier version does not install over a newer one.
if msiexec /i "$(winpath "$T/earlier.msi")" /qn; then
  fail "refusal of the earlier version over $version" "msiexec /i succeeded; entries: $(entries | tr '\n' ' ')"
elif [ "$(entries | awk '{print $2}')" != "$version" ]; then
  fail "refusal of the earlier version over $version" "entries: $(entries | tr '\n' ' ')"
else
  pass "refusal of the earlier version over $version"
fi

# 6. Uninstalling removes everything of the program and keeps the user's data.
if ! msiexec /x "$(winpath "$MSI")" /qn; then
  fail "uninstall" "msiexec /x ended with an error (log: $T/msiexec.log)"
else
  left=()
  [ -z "$(entries)" ] || left+=("the entry $(entries | tr '\n' ' ')")
  [ ! -e "$DIR" ] || left+=("$(cd "$LOCAL" && find Programs/Vintrel | head -5 | tr '\n' ' ')")
  [ ! -e "$MENU/Vintrel.lnk" ] || left+=("the Start menu shortcut")
  "$WINE" reg query 'HKCU\Software\Vintrel\Installer' >/dev/null 2>&1 && left+=("HKCU\\Software\\Vintrel\\Installer")
  if [ ${#left[@]} -ne 0 ]; then
    fail "uninstall" "left behind: ${left[*]}"
  elif [ "$(cat "$USERDATA/msi-test-user-file.txt" 2>/dev/null)" != "the player's own" ]; then
    fail "uninstall" "the user's data in %LOCALAPPDATA%\\vintrel is gone"
  else
    pass "uninstall"
  fi
fi
finish
