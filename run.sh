#!/usr/bin/env bash
# Installs what is missing, builds Vintrel (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
BUILD=${VINTREL_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$BUILD/bin/vintrel" ]; then
  exec "$BUILD/bin/vintrel" "$@"
fi
echo "Built the engine library ($BUILD/libvintrel_core.a); the program's window is not part of this build yet."
