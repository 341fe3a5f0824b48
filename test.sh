#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite, the replay of every fuzz target's corpus and kept findings among it; then, where clang
# is present, runs each fuzz target for a short while. The build is a debug one: a thread that
# takes the numbered locks out of their order (runtime/Numbers.h) stops the test it runs in.
# With --tsan the suite runs under ThreadSanitizer instead, stopping at the first report. Other
# arguments go to ctest.
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
tsan=0
if [ "${1:-}" = "--tsan" ]; then
  tsan=1
  shift
fi
"$top/scripts/install-deps.sh"

if [ "$tsan" -eq 1 ]; then
  build="$top/build/tsan"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIVEL_TSAN=ON -DMIVEL_WERROR=ON \
    -DMIVEL_BENCH=OFF >/dev/null
  cmake --build "$build"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp"
  cd "$build"
  ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
  exit 0
fi

build="$top/build/test"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIVEL_SANITIZE=ON -DMIVEL_WERROR=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@")

if command -v clang++-14 >/dev/null && [ $# -eq 0 ]; then
  JOBS="$(nproc)" "$top/fuzz.sh" 20
fi
