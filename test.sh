#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
BUILD=${VINTREL_TEST_BUILD:-build-test}
JOBS=$(nproc)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVINTREL_SANITIZE=ON -DVINTREL_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VINTREL_LANG=en LC_ALL=C.UTF-8
# The Debian package as a player gets it: a Release build of the two programs
# alone (its own build folder), made into a package with CPack, installed with
# apt, started under Xvfb and removed again.
package_step() {
  (cd "$ROOT" && bash scripts/package-test.sh)
  echo "package: installed, started, removed"
}
ROOT=$PWD
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900)
package_step
