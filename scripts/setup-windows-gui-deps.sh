#!/usr/bin/env bash
# The Windows window program's toolkit, a stage of its own on top of
# scripts/setup-windows-deps.sh: that script's libraries (built or reused
# first, exactly as the engines' build uses them), plus libpng and wxWidgets'
# Windows port (wxMSW) cross-built static in place of its base-only wx, in a
# cache folder of its own. The engines' build never waits for this stage.
#
# The folder is named after a hash of this script, the engines' folder (whose
# name already covers the toolchain and its libraries) and the versions of
# the two sources, and is reused when it is there.
#
# Progress goes to stderr; stdout gets one line, the folder, to be passed to
# CMake as -DVINTREL_WINDEPS=<folder> with -DVINTREL_WINDOWS_GUI=ON.
#
#   VINTREL_WINDEPS_CACHE  where the cache folders live (default /var/cache/vintrel/windeps)
#   VINTREL_WINDEPS_JOBS   parallel compile jobs (default: the number of processors)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SELF="$ROOT/scripts/setup-windows-gui-deps.sh"
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
TRIPLE=x86_64-w64-mingw32
JOBS=${VINTREL_WINDEPS_JOBS:-$(nproc)}
CACHE=${VINTREL_WINDEPS_CACHE:-/var/cache/vintrel/windeps}
log() { echo "windeps-gui: $*" >&2; }

BASE=$(bash "$ROOT/scripts/setup-windows-deps.sh" | tail -1)
if [ ! -f "$BASE/.complete" ]; then
  log "the engines' libraries are not there: $BASE"
  exit 1
fi

SOURCES=(libpng1.6 wxwidgets3.2)

# The engines' stage's private apt configuration (it has just fetched or
# refreshed the lists).
APTDIR=$CACHE/apt
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APTDIR/sources.list" -o "Dir::Etc::SourceParts=$APTDIR/sources.list.d"
  -o "Dir::Etc::Preferences=$APTDIR/preferences" -o "Dir::Etc::PreferencesParts=$APTDIR/sources.list.d"
  -o "Dir::State::Lists=$APTDIR/lists" -o "Dir::Cache=$APTDIR/cache"
)
# Every version the lists offer of a source package, newest first.
source_versions() {
  local versions=() v i j t
  mapfile -t versions < <(apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        t=${versions[i]}; versions[i]=${versions[j]}; versions[j]=$t
      fi
    done
  done
  for v in "${versions[@]}"; do echo "$v"; done
}

declare -A VERSIONS
KEYTEXT=$(cat "$SELF")
KEYTEXT+=$'\n'"base $(basename "$BASE")"
for p in "${SOURCES[@]}"; do
  VERSIONS[$p]=$(source_versions "$p")
  if [ -z "${VERSIONS[$p]}" ]; then
    log "Debian's source lists do not offer $p"
    exit 1
  fi
  KEYTEXT+=$'\n'"$p ${VERSIONS[$p]//$'\n'/ }"
done
KEY=$(printf '%s' "$KEYTEXT" | sha256sum | cut -c1-16)
PREFIX=$CACHE/gui-$KEY

if [ -f "$PREFIX/.complete" ]; then
  touch "$PREFIX/.complete" "$BASE/.complete"
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi

exec 9>"$CACHE/.lock-gui"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi
START=$(date +%s)
WORK=$CACHE/work-gui-$KEY
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/src" "$WORK/logs"

# The engines' libraries, without their base-only wx (the Windows port below
# installs its own base library, headers and wx-config under the same names).
cp -a "$BASE" "$PREFIX"
rm -f "$PREFIX/.complete" "$PREFIX/versions.txt" "$PREFIX"/lib/libwx_* "$PREFIX"/bin/wx-config "$PREFIX"/bin/wxrc*
rm -rf "$PREFIX/include/wx-3.2" "$PREFIX/lib/wx" "$PREFIX/share/bakefile" "$PREFIX/share/aclocal/wxwin.m4"

# Sources: the newest version Debian's mirrors still hold, with Debian's
# patches applied.
cd "$WORK/src"
declare -A BUILT
for p in "${SOURCES[@]}"; do
  fetched=""
  while read -r v; do
    if apt-get "${APT_OPTS[@]}" source --download-only "$p=$v" >"$WORK/logs/fetch-$p.log" 2>&1; then
      fetched=$v
      break
    fi
  done <<<"${VERSIONS[$p]}"
  if [ -z "$fetched" ]; then
    log "could not fetch the source of $p:"
    tail -5 "$WORK/logs/fetch-$p.log" >&2
    exit 1
  fi
  BUILT[$p]=$fetched
done
for dsc in *.dsc; do
  dpkg-source -x "$dsc" >"$WORK/logs/unpack-${dsc%%_*}.log" 2>&1 || {
    log "unpacking $dsc failed (logs in $WORK/logs)"
    exit 1
  }
done
srcdir() { find "$WORK/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" -print -quit; }
log "sources of ${SOURCES[*]} fetched ($(($(date +%s) - START)) s)"

CFLAGS_COMMON="-O2 -g0"

# libpng for wxWidgets' PNG handler (the window's icons, the test modes'
# pictures); Debian's wxWidgets source leaves out the bundled copy. zlib is
# MinGW's own.
build_png() {
  cmake -S "$(srcdir libpng1.6)" -B "$WORK/build-png" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVINTREL_WINDEPS="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$CFLAGS_COMMON -DNDEBUG" -DCMAKE_C_COMPILER_LAUNCHER= \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DPNG_FRAMEWORK=OFF -DPNG_DEBUG=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
  cmake --build "$WORK/build-png" -j "$JOBS"
  cmake --install "$WORK/build-png"
}

# wxWidgets 3.2 for Windows (wxMSW): base (strings, translations,
# configuration files; the engines link it) and core (the window). No
# sockets, no XML (the engines read XML with libxml2), no regex, and none of
# the libraries and controls the window does not use: every part switched off
# here is compile time saved on each cache miss. PNG from the library above,
# SVG with the bundled nanosvg (the drawn list's icons), no JPEG or TIFF.
build_wx() {
  local src
  src=$(srcdir wxwidgets3.2)
  mkdir -p "$WORK/build-wx"
  cd "$WORK/build-wx"
  "$src/configure" --host=$TRIPLE --build="$(gcc -dumpmachine)" --prefix="$PREFIX" \
    CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix CFLAGS="$CFLAGS_COMMON" CXXFLAGS="$CFLAGS_COMMON" \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    --with-msw --disable-shared --enable-unicode --disable-debug_info --disable-precomp-headers \
    --disable-dependency-tracking --without-expat --with-regex=no --with-zlib=sys --without-liblzma \
    --with-libpng=sys --without-libjpeg --without-libtiff --without-libxpm --without-opengl --with-nanosvg \
    --without-libcurl --disable-sockets --disable-protocols --disable-url --disable-fs_inet \
    --disable-secretstore --disable-webrequest --disable-mediactrl --disable-webview \
    --disable-xrc --disable-html --disable-htmlhelp --disable-mshtmlhelp --disable-help --disable-aui \
    --disable-propgrid --disable-ribbon --disable-stc --disable-richtext --disable-docview --disable-mdi \
    --disable-mdidoc --disable-grid --disable-dataviewctrl --disable-treelist --disable-calendar \
    --disable-datepick --disable-timepick --disable-svg --disable-postscript --disable-printarch \
    --disable-joystick --disable-sound --disable-wizarddlg --disable-tipdlg --disable-splash \
    --disable-animatectrl --disable-bannerwindow --disable-richtooltip --disable-addremovectrl \
    --disable-rearrangectrl --disable-prefseditor --disable-debugreport --disable-graphics-d2d
  make -j "$JOBS"
  make install
}

for step in png wx; do
  # In the background, so that a failing command inside the step stops it.
  (
    "build_$step" >"$WORK/logs/$step.log" 2>&1
    times >"$WORK/logs/$step.time"
  ) &
  if ! wait $!; then
    log "building $step failed; the end of $WORK/logs/$step.log:"
    tail -30 "$WORK/logs/$step.log" >&2
    exit 1
  fi
  log "$step built at $(($(date +%s) - START)) s (processor time, user and system: $(tail -1 "$WORK/logs/$step.time"))"
done

{
  echo "Built by scripts/setup-windows-gui-deps.sh for $TRIPLE from Debian's sources, on top of:"
  cat "$BASE/versions.txt"
  for p in "${SOURCES[@]}"; do echo "$p ${BUILT[$p]}"; done
} >"$PREFIX/versions.txt"
touch "$PREFIX/.complete"
# The stage's processor time: the children's line of `times` (this shell's
# own: in a pipeline or $(...) it would be a subshell's).
times >"$WORK/logs/stage.time"
log "built in $(($(date +%s) - START)) s, processor time (user, system) $(tail -1 "$WORK/logs/stage.time"): $PREFIX"
cd /
rm -rf "$WORK"
echo "$PREFIX"
