#!/usr/bin/env bash
# Builds the node in Release mode and starts it in ./data. Extra arguments go to mivel-node.
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/release" --target mivel-node
mkdir -p "$top/data"
cd "$top/data"
exec "$top/build/release/app/mivel-node" "$@"
