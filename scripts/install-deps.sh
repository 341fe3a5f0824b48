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
  # The web server and its tests: HTTP and JSON libraries, and the browser that drives the page
  # (with the fonts above for its Japanese names).
  pkg-config libcpp-httplib-dev nlohmann-json3-dev chromium
  # The mesh lab (bench/mesh_lab) draws its charts, and its test checks them, with matplotlib.
  python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js runs the browser test; a machine may have its own build, which then stays.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser test's driver comes from the npm registry, pinned by its lock file; it never
# fetches a browser of its own (the test runs Debian's chromium).
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/web/browser"
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"; then
  echo "installing the browser test's packages"
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$browser" --ignore-scripts --no-audit --no-fund \
    --loglevel=error
  cp "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"
fi
