#!/usr/bin/env bash
# Builds the node in Release mode and starts it in ./data: with its window when a display is
# available, headless otherwise (or with --headless). Other arguments go to the node.
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
"$top/scripts/install-deps.sh"

headless=""
args=()
for arg in "$@"; do
  if [ "$arg" = "--headless" ]; then headless=1; else args+=("$arg"); fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
target=mivel-node
# The window is built only where Qt is installed.
if [ -z "$headless" ] && ninja -C "$top/build/release" -t query mivel >/dev/null 2>&1; then
  target=mivel
fi
cmake --build "$top/build/release" --target "$target"
mkdir -p "$top/data"
cd "$top/data"
exec "$top/build/release/app/$target" ${args[@]+"${args[@]}"}
