#!/usr/bin/env bash
# The Debian package as a player gets it: builds Vintrel (Release, in its own
# build folder), makes the package with CPack, installs it with apt, starts
# the installed program with its desktop entry's command under Xvfb, and
# removes the package again. Refuses to run where vintrel is already
# installed, since it would remove that installation at the end.
#   package-test.sh          build the package, then test it
#   package-test.sh DEB      test a package built before
set -euo pipefail
given=""
if [ $# -ge 1 ]; then given=$(realpath "$1"); fi
cd "$(dirname "$0")/.."
BUILD=${VINTREL_PKG_BUILD:-build-release-pkg}
# ccache (CMakeLists.txt uses it where it is installed) keyed as ./test.sh
# keys its build: paths relative to the clone, the build folder left out, so
# that a clean clone in another folder reuses what earlier builds left.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
JOBS=${VINTREL_PKG_JOBS:-$(nproc)}
fail() { echo "FAIL: $*"; exit 1; }
if dpkg-query -W -f='${Status}' vintrel 2>/dev/null | grep -q "install ok installed"; then
    fail "vintrel is already installed here; the package test installs and removes it, so it does not run"
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
start=$(date +%s)
if [ -n "$given" ]; then
    deb=$given
else
    # The benchmarks share this Release build (they are not packaged): a
    # change that breaks one of them is seen here rather than at the next
    # measurement.
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTREL_TESTS=OFF -DVINTREL_BENCH=ON >/dev/null
    cmake --build "$BUILD" -j "$JOBS"
    rm -f "$BUILD"/vintrel_*.deb
    (cd "$BUILD" && cpack -G DEB >/dev/null)
    deb=$(ls "$BUILD"/vintrel_*.deb)
fi
case "$deb" in /*) ;; *) deb="./$deb" ;; esac  # apt takes a path, not a name
echo "package: $deb"
dpkg-deb -f "$deb" Depends | grep -q "libwxgtk3.2" || fail "the package declares no toolkit dependency: $(dpkg-deb -f "$deb" Depends)"

T=$(mktemp -d)
cleanup() {
    if dpkg-query -W -f='${Status}' vintrel 2>/dev/null | grep -q "install ok installed"; then
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -q --purge vintrel >/dev/null 2>&1 || true
    fi
    rm -rf "$T"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "$deb" >"$T/apt.log" 2>&1 ||
    { cat "$T/apt.log"; fail "apt-get install $deb"; }

[ "$(command -v vintrel)" = /usr/bin/vintrel ] || fail "vintrel is not /usr/bin/vintrel: $(command -v vintrel)"
version=$(vintrel --version)
[ "$version" = "Vintrel $(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')" ] || fail "--version: $version"
entry=/usr/share/applications/net.vintrel.Vintrel.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")

# Started as the desktop entry starts it, in a fresh settings folder: the
# window opens and keeps running, without a warning about missing data.
mkdir -p "$T/game/update"
echo exe > "$T/game/GTA5.exe"
echo rpf > "$T/game/update/update.rpf"
rc=0
# shellcheck disable=SC2086
bash tests/gui_run.sh timeout 6 $exec_line --game-dir "$T/game" --snapshot-dir "$T/snaps" \
    --test-installations none >"$T/gui.log" 2>&1 || rc=$?
[ "$rc" = 124 ] || { cat "$T/gui.log"; fail "the installed program ended with $rc instead of running until stopped"; }
if grep -q "data files were not found" "$T/gui.log"; then cat "$T/gui.log"; fail "the installed program misses its data"; fi

DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -q --purge vintrel >"$T/apt.log" 2>&1 ||
    { cat "$T/apt.log"; fail "apt-get remove vintrel"; }
for f in /usr/bin/vintrel /usr/libexec/vintrel /usr/share/vintrel "$entry"; do
    [ ! -e "$f" ] || fail "left after removal: $f"
done
echo "package test: built, installed, started and removed in $(( $(date +%s) - start )) s"
