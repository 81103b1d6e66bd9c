#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test;
# then builds the engines for Windows and runs their tests under Wine.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
# Each stage's wall time, printed at the end (the stages overlap: the Windows
# libraries are built beside the Linux build, the two Windows test stages run
# side by side).
TIMES=$(mktemp -d)
trap 'rm -rf "$TIMES"' EXIT
mark() { date +%s >"$TIMES/$1"; }
# The one Windows build folder: the engines, their tests and the window
# program (VINTREL_TEST_BUILD_WINGUI, the name of the window program's own
# folder of earlier runs, is taken when it alone is given).
WIN=${VINTREL_TEST_BUILD_WIN:-${VINTREL_TEST_BUILD_WINGUI:-build-win}}
# The Windows libraries (a cache outside the clone; built once, mostly serial
# configure scripts) are prepared beside the Linux build and tests.
if [ "${VINTREL_TEST_WINDOWS:-1}" != 0 ]; then
  mkdir -p "$WIN"
  windeps_log="$WIN/windeps.log"
  rm -f "$windeps_log.rc"
  mark windeps.start
  (
    rc=0
    bash scripts/setup-windows-deps.sh >"$windeps_log.dir" 2>"$windeps_log" || rc=$?
    mark windeps.end
    echo "$rc" >"$windeps_log.rc"
    exit "$rc"
  ) &
  # The window program's toolkit, a stage on top of those libraries, once
  # they are there: the two scripts share the private apt configuration,
  # which they set up before taking the cache's lock.
  if [ "${VINTREL_TEST_WINDOWS_GUI:-1}" != 0 ]; then
    winguideps_log="$WIN/windeps-gui.log"
    (
      while [ ! -e "$windeps_log.rc" ]; do sleep 2; done
      rc=0
      bash scripts/setup-windows-gui-deps.sh || rc=$?
      mark windeps.end
      exit "$rc"
    ) >"$winguideps_log.dir" 2>"$winguideps_log" &
    winguideps_pid=$!
  fi
fi
BUILD=${VINTREL_TEST_BUILD:-build-test}
# Parallel build and test jobs (VINTREL_TEST_JOBS; default: the processors this run may use).
JOBS=${VINTREL_TEST_JOBS:-$(nproc)}
# A clean clone in another folder reuses what ccache holds from earlier
# builds: paths are taken relative to the clone, and the folder a debug
# build ran in is left out of the key (the line tables name files relative
# to the build folder).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# VINTREL_TEST_LINUX=0 leaves out the Linux build and tests (and, unless
# VINTREL_TEST_PACKAGE=1, the package) for a run of the Windows stages alone:
# of the Linux build it then builds only what the window program's test modes
# take their synthetic folders from.
mark linux_build.start
# Line tables only (-g1): the sanitizers' reports name file and line, and
# compiling and linking take a fifth less than with full debug information.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVINTREL_SANITIZE=ON -DVINTREL_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
if [ "${VINTREL_TEST_LINUX:-1}" != 0 ]; then
  cmake --build "$BUILD" -j "$JOBS"
elif [ "${VINTREL_TEST_WINDOWS:-1}" != 0 ] && [ "${VINTREL_TEST_WINDOWS_GUI:-1}" != 0 ]; then
  cmake --build "$BUILD" -j "$JOBS" --target vintrel_synthetic_folders
fi
mark linux_build.end
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VINTREL_LANG=en LC_ALL=C.UTF-8
if [ "${VINTREL_TEST_LINUX:-1}" != 0 ]; then
  mark linux_tests.start
  (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900) || linux=$?
  mark linux_tests.end
fi

# Windows: one build folder, configured once, built once: the engines
# cross-built with MinGW-w64 (the libraries from the cache
# scripts/setup-windows-deps.sh keeps outside the clone), their tests and,
# unless VINTREL_TEST_WINDOWS_GUI=0, the window program and its tests against
# the toolkit stage (scripts/setup-windows-gui-deps.sh). VINTREL_TEST_WINDOWS=0
# leaves it out.
windows_build() {
  local deps gui=OFF lists=()
  while [ ! -e "$windeps_log.rc" ]; do sleep 2; done
  if [ "$(cat "$windeps_log.rc")" != 0 ]; then
    echo "The Windows libraries could not be built:" >&2
    tail -n 40 "$windeps_log" >&2
    return 1
  fi
  deps=$(cat "$windeps_log.dir")
  if [ "${VINTREL_TEST_WINDOWS_GUI:-1}" != 0 ]; then
    if ! wait "$winguideps_pid"; then
      echo "The Windows window program's toolkit could not be built:" >&2
      tail -n 40 "$winguideps_log" >&2
      return 1
    fi
    deps=$(tail -n 1 "$winguideps_log.dir") gui=ON
  fi
  # A folder once configured for the window program alone (no engine tests)
  # takes the default list of engine test folders again.
  if grep -qx 'VINTREL_WINDOWS_TEST_DIRS:STRING=' "$WIN/CMakeCache.txt" 2>/dev/null; then
    lists=(-UVINTREL_WINDOWS_TEST_DIRS)
  fi
  mark winbuild.start
  cmake -S . -B "$WIN" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DVINTREL_WINDEPS="$deps" \
    -DVINTREL_WINDOWS_GUI=$gui -DVINTREL_TESTS=ON "${lists[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g0" -DCMAKE_C_FLAGS_DEBUG="-O1 -g0" >/dev/null || return 1
  cmake --build "$WIN" -j "$JOBS" || return 1
  mark winbuild.end
}
# The engines' tests under Wine (tests/windows/run_wine.sh runs the binaries
# the build lists in windows-engine-tests.txt), in a Wine prefix and logs
# folder of their own (wineprefix-engines, wine-logs-engines), since
# the window program's stage runs beside them in the same build folder.
windows() {
  local rc=0
  mark wintests.start
  # The binaries of long crash walks run in more, shorter shards: no shard
  # nears the time limit on a busy machine, and the stage ends evenly. One
  # prefix and wineserver for them all: with several servers side by side
  # under the crash walks' many short processes, Wine now and then ends a
  # process of one prefix with status 0 in the middle of a case.
  VINTREL_WINE_PREFIX=wineprefix-engines VINTREL_WINE_LOGS=wine-logs-engines VINTREL_WINE_SERVERS=${VINTREL_WINE_SERVERS:-1} \
    VINTREL_WINE_SHARDS_test_repair=${VINTREL_WINE_SHARDS_test_repair:-12} \
    VINTREL_WINE_SHARDS_test_txn=${VINTREL_WINE_SHARDS_test_txn:-8} \
    bash tests/windows/run_wine.sh "$WIN" || rc=$?
  mark wintests.end
  return "$rc"
}
# The Windows window program as a player gets it: built against the toolkit
# stage, made into its Windows Installer package, which is installed,
# upgraded over an earlier version, started (--self-test) and removed under
# Wine (tests/windows/msi_test.sh); then the program's layout test, light and
# dark, and its scripted GUI test run under Wine on synthetic folders as on
# Linux (tests/gui/run_mode.sh; the FAIL lines Wine cannot avoid are listed in
# tests/windows/gui-expected-fails.txt). Before those, the GUI test binaries
# run under Wine (tests/windows/run_wine.sh; the cases Wine cannot run are
# listed in tests/windows/excluded.txt). Ends with "windows-gui: N passed, M failed".
# VINTREL_TEST_WINDOWS_GUI=0 leaves it out.
windows_gui() {
  local build=$WIN passed=0 failed=0 start
  start=$(date +%s)
  mark guitests.start
  step() {
    local name=$1
    shift
    if "$@"; then passed=$((passed + 1)); echo "windows-gui: $name passed"
    else failed=$((failed + 1)); echo "windows-gui: $name failed"; fi
  }
  # The window tests' pure logic (toolkit, main window, views, test modes),
  # without a display; then their window cases on a private display, one
  # binary at a time: processes side by side on one display take the focus
  # from each other. The toolkit's and the test modes' take seconds, the
  # main window's and the views' about four minutes.
  step "window tests' logic" env VINTREL_WINE_SKIP='Gui*' VINTREL_WINE_LOGS=wine-logs-logic VINTREL_WINE_SHARDS=2 \
    bash tests/windows/run_wine.sh "$build" "$build"/bin/test_{ui,app,views,selftest}.exe
  step "toolkit and test mode window tests" env VINTREL_WINE_DISPLAY=1 VINTREL_WINE_LOGS=wine-logs-gui \
    VINTREL_WINE_SHARDS=1 VINTREL_WINE_JOBS=1 VINTREL_WINE_TIMEOUT=600 VINTREL_SHOTS="$PWD/$build/shots" \
    bash tests/gui_run.sh bash tests/windows/run_wine.sh "$build" "$build"/bin/test_{ui,selftest}.exe
  # Window cases whose Windows faults are still to be mended (none of them
  # Wine's: those are in tests/windows/excluded.txt), left out until they pass.
  local pending=()
  step "main window and view window tests" env VINTREL_WINE_DISPLAY=1 VINTREL_WINE_LOGS=wine-logs-gui-views \
    VINTREL_WINE_ONLY='Gui*' VINTREL_WINE_SKIP="$(IFS=:; echo "${pending[*]}")" VINTREL_WINE_SHARDS=1 \
    VINTREL_WINE_JOBS=1 VINTREL_WINE_TIMEOUT=900 VINTREL_SHOTS="$PWD/$build/shots" \
    bash tests/gui_run.sh bash tests/windows/run_wine.sh "$build" "$build"/bin/test_{app,views}.exe
  step "installer package" bash -c 'scripts/build-msi.sh "$1" "$1/Vintrel-win-x64.msi" &&
    tests/windows/msi_test.sh "$1/Vintrel-win-x64.msi" "$1"' _ "$build"
  for mode in layout-test gui-test; do
    # A run takes about two minutes under Wine: a hang ends well before the
    # Linux limit (a crash ends at once: tests/windows/run_wine_gui.sh).
    step "$mode" env VINTREL_WINE_BUILD="$PWD/$build" VINTREL_GUI_TIME_LIMIT=480 bash tests/gui/run_mode.sh "$mode" none \
      "$BUILD/bin/vintrel_synthetic_folders" "$PWD/$build/gui-runs"
  done
  mark guitests.end
  echo "windows-gui: $passed passed, $failed failed (in $(($(date +%s) - start)) s; reports in $build/gui-runs)"
  [ "$failed" -eq 0 ]
}
# The Debian package as a player gets it: a Release build of the two programs
# alone (its own build folder), made into a package with CPack, installed with
# apt, started under Xvfb and removed again. VINTREL_TEST_PACKAGE=0 leaves it out.
package_step() {
  bash scripts/package-test.sh && echo "package: installed, started, removed"
}
if [ "${VINTREL_TEST_PACKAGE:-${VINTREL_TEST_LINUX:-1}}" != 0 ]; then
  mark package.start
  package_step || pkg=$?
  mark package.end
fi
if [ "${VINTREL_TEST_WINDOWS:-1}" != 0 ]; then
  if ! windows_build; then
    win=1
    if [ "${VINTREL_TEST_WINDOWS_GUI:-1}" != 0 ]; then wingui=1; fi
  elif [ "${VINTREL_TEST_WINDOWS_GUI:-1}" != 0 ]; then
    # The two Windows stages side by side (own Wine prefixes and
    # wineservers): much of their time is Wine waiting. The engines' output
    # comes after the window program's, whole.
    winlog=$WIN/windows-stage.log
    windows >"$winlog" 2>&1 &
    win_pid=$!
    windows_gui || wingui=$?
    wait "$win_pid" || win=$?
    cat "$winlog"
  else
    windows || win=$?
  fi
fi
# stage_time <label> <mark>: "time: <label> N s" (or that it did not run or end).
stage_time() {
  if [ -e "$TIMES/$2.start" ] && [ -e "$TIMES/$2.end" ]; then
    echo "time: $1 $(($(cat "$TIMES/$2.end") - $(cat "$TIMES/$2.start"))) s"
  elif [ -e "$TIMES/$2.start" ]; then
    echo "time: $1 did not end"
  else
    echo "time: $1 left out"
  fi
}
stage_time "Linux build" linux_build
stage_time "Linux tests" linux_tests
stage_time "package" package
stage_time "Windows dependencies" windeps
stage_time "Windows build" winbuild
stage_time "Windows engine tests" wintests
stage_time "window tests" guitests
if [ "${linux:-0}" -ne 0 ]; then echo "The Linux tests failed." >&2; fi
if [ "${pkg:-0}" -ne 0 ]; then echo "The package test failed." >&2; fi
if [ "${win:-0}" -ne 0 ]; then echo "The Windows tests failed." >&2; fi
if [ "${wingui:-0}" -ne 0 ]; then echo "The Windows window program's tests failed." >&2; fi
[ "${linux:-0}" -eq 0 ] && [ "${pkg:-0}" -eq 0 ] && [ "${win:-0}" -eq 0 ] && [ "${wingui:-0}" -eq 0 ]
