#!/usr/bin/env bash
# Installs what is missing, builds Vintrel (Release) and starts its window.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
BUILD=${VINTREL_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " $* " in
    *" --scheduled-snapshot "*) ;;
    *)
      echo "No display: Vintrel's window needs one (DISPLAY is not set)."
      echo "Run it on a desktop, or take a snapshot without a window"
      echo "(the run needs a schedule: these lines give it one in a settings file of its own):"
      echo "  cfg=\$(mktemp) && printf '[Schedule]\\nFrequency=daily\\n' > \"\$cfg\""
      case "$BUILD" in /*) program=$BUILD/bin/vintrel ;; *) program=$PWD/$BUILD/bin/vintrel ;; esac
      echo "  $(printf '%q' "$program") --scheduled-snapshot --config-file \"\$cfg\" --game-dir DIR --snapshot-dir DIR"
      exit 2 ;;
  esac
fi
exec "$BUILD/bin/vintrel" "$@"
