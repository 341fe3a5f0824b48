#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; installs nothing when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++
  libsqlite3-dev libssl-dev
  libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  # The window (mivel): Qt 6 Widgets with its offscreen platform for headless tests, UPnP port
  # mapping, and Japanese fonts so names render as glyphs.
  qt6-base-dev qt6-qpa-plugins libminiupnpc-dev
  fonts-ipafont-gothic fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
