#!/usr/bin/env bash
# Installs the Debian packages Vintrel builds, runs and tests with; installs only what is missing.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libwxgtk3.2-dev libgtk-3-dev
  libarchive-dev libzip-dev zlib1g-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libmsi-dev wixl libxml2-dev
  libpcre2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox x11-utils fonts-dejavu-core
  p7zip-full zip unzip coreutils
  wget gettext
  dpkg-dev desktop-file-utils appstream
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
