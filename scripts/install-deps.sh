#!/usr/bin/env bash
# Installs the Debian packages that are missing; a second run installs nothing.
#   scripts/install-deps.sh --run   what building and running the node and its window need
#   scripts/install-deps.sh         that and what the tests, benchmarks and fuzzing need
set -euo pipefail
run_only=0
if [ "${1:-}" = "--run" ]; then
  run_only=1
fi

packages=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev libssl-dev libcli11-dev
  # The web server: HTTP and JSON libraries.
  libcpp-httplib-dev nlohmann-json3-dev
  # Port mapping on the local internet gateway (UPnP), for every node.
  libminiupnpc-dev
  # The window (mivel): Qt 6 Widgets with its offscreen platform, and Japanese fonts so names
  # render as glyphs.
  qt6-base-dev qt6-qpa-plugins
  fonts-ipafont-gothic fonts-noto-cjk
)
if [ "$run_only" -eq 0 ]; then
  packages+=(
    libgtest-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    # The browser that drives the web page in its test.
    chromium
    # The package test: dpkg-shlibdeps for the packages' dependencies, systemd-analyze for the
    # service's unit (with the kill its ExecReload runs), man to render the man pages.
    dpkg-dev systemd procps man-db
    # The mesh lab (bench/mesh_lab) draws its charts, and its test checks them, with matplotlib.
    python3-matplotlib
    # The port mapping test's gateway: miniupnpd (the binary alone: this package brings no
    # service and starts nothing) with the nft tool that sets up its tables, in a network
    # namespace the test makes.
    miniupnpd-nftables nftables iproute2
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js runs the browser test; a machine may have its own build, which then stays.
if [ "$run_only" -eq 0 ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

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
[ "$run_only" -eq 1 ] && exit 0

# The browser test's driver comes from the npm registry, pinned by its lock file; it never
# fetches a browser of its own (the test runs Debian's chromium).
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/web/browser"
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"; then
  echo "installing the browser test's packages"
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$browser" --ignore-scripts --no-audit --no-fund \
    --loglevel=error
  cp "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"
fi
