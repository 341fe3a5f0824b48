#!/usr/bin/env bash
# Builds the Debian packages: mivel-node (the headless node and its service) and, where Qt 6 is
# installed, mivel (the window). A Release build without tests and benchmarks, in build/package
# (BUILD=FOLDER for another), through ccache when it is installed. The packages land in
# FOLDER/packages; their paths are printed on standard output, the build's lines on standard
# error.
#   scripts/package.sh [CMAKE_OPTION...]     e.g. -DMIVEL_GUI=OFF for mivel-node alone
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$top/build/package}"

options=(-DCMAKE_BUILD_TYPE=Release -DMIVEL_TESTS=OFF -DMIVEL_BENCH=OFF -DMIVEL_FUZZ=OFF
         -DMIVEL_SANITIZE=OFF -DMIVEL_TSAN=OFF)
if command -v ccache >/dev/null; then
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja "${options[@]}" "$@" >/dev/null
cmake --build "$build" >&2
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >&2)
ls "$build"/packages/*.deb
