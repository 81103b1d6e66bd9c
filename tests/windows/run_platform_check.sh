#!/bin/bash
# Builds the Windows forms of the platform layer with MinGW-w64 (no CMake, no
# other library) into platform_check.exe and runs it under Wine.
#
#   tests/windows/run_platform_check.sh [build folder]
#
# WINEPREFIX defaults to <build folder>/wineprefix (made on first use).
# The exit status is the number of failed checks (or the build's failure).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-/tmp/vintrel-platform-check}
mkdir -p "$out/obj"
CXX=${CXX:-x86_64-w64-mingw32-g++-posix}
# nlohmann-json is header only; its folder alone, never the host's other headers.
inc="$out/include"
if [ ! -d "$inc/nlohmann" ]; then
  mkdir -p "$inc"
  cp -r /usr/include/nlohmann "$inc/"
fi
flags=(-std=c++20 -O1 -Wall -Wextra -Wno-unused-parameter -DUNICODE -D_UNICODE -I"$here/src" -I"$inc")
objects=()
for src in "$here"/src/platform/*.cpp "$here"/src/platform/win32/*.cpp \
           "$here"/tests/windows/platform_check.cpp "$here"/tests/windows/platform_check_more.cpp; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$here/src/platform" -name '*.h' -newer "$obj" -print -quit)" ]; then
    "$CXX" "${flags[@]}" -c "$src" -o "$obj"
  fi
  objects+=("$obj")
done
"$CXX" -static -o "$out/platform_check.exe" "${objects[@]}" \
  -lbcrypt -lcrypt32 -lwinhttp -lshell32 -lole32 -luuid -ladvapi32 -lntdll
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# Wine's Recycle Bin is the freedesktop trash of XDG_DATA_HOME: one of the run's own.
export XDG_DATA_HOME=$out/xdg-data
mkdir -p "$XDG_DATA_HOME"
cd "$out"
exec wine "$out/platform_check.exe"
