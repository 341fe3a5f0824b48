#!/usr/bin/env bash
# Builds the node in Release mode and starts it in ./data: with its window when a display is
# available, headless otherwise (or with --headless). Other arguments go to the node. Installs
# only what building and running need (./test.sh installs the rest).
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
"$top/scripts/install-deps.sh" --run

headless=""
folder=""
quiet=""
args=()
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --dir | --dir=*) folder=given; args+=("$arg") ;;
    --help | -h | --version | --address-string | --address-string=* | ctl) quiet=1; args+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

build="$top/build/release"
# The first configure leaves out the tests and benchmarks, whose libraries ./test.sh installs;
# a build folder configured otherwise keeps its choices.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" >/dev/null
else
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVEL_TESTS=OFF \
    -DMIVEL_BENCH=OFF >/dev/null
fi
target=mivel-node
# The window is built only where Qt is installed.
if [ -z "$headless" ] && ninja -C "$build" -t query mivel >/dev/null 2>&1; then
  target=mivel
fi
cmake --build "$build" --target "$target"
if [ -z "$folder" ]; then
  # The node's own default is ~/.local/share/mivel; a node run from the source tree keeps to it.
  mkdir -p "$top/data"
  args=(--dir "$top/data" ${args[@]+"${args[@]}"})
  [ -n "$quiet" ] || echo "run.sh: the node's folder is $top/data (give --dir FOLDER for another)"
fi
exec "$build/app/$target" ${args[@]+"${args[@]}"}
