#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60), then prints the
# executions and findings of every target. Targets may be named after SECONDS; JOBS (default 1)
# runs that many targets at once. Corpora, logs and findings go to FUZZ_OUT (default build/fuzz),
# so that a long run and a short one can go on side by side. A finding is written to
# FUZZ_OUT/findings/<target>/ and makes the script fail.
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-60}"
shift || true
jobs="${JOBS:-1}"
"$top/scripts/install-deps.sh"

build="$top/build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIVEL_FUZZ=ON -DMIVEL_TESTS=OFF -DMIVEL_BENCH=OFF -DMIVEL_GUI=OFF >/dev/null

# Only the targets and what they link, not the whole tree.
targets=("$@")
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" --target fuzz_seeds "${targets[@]/#/fuzz_}"
else
  cmake --build "$build" --target fuzz_all
  for t in "$build"/fuzz/fuzz_*; do
    name="$(basename "$t")"
    [ "$name" = fuzz_seeds ] || targets+=("${name#fuzz_}")
  done
fi

out="${FUZZ_OUT:-$build}"
"$build/fuzz/fuzz_seeds" "$out/seeds"
# Scratch files in memory where there is room: a target that saves files through a synced
# replacement runs at a fraction of its pace on a disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: its own growing corpus first (where new inputs go), then the seeds and the kept
# findings, which are only read.
run_target() {
  local name="$1" corpus="$out/corpus/$1" findings="$out/findings/$1/"
  local dict=() inputs=("$corpus" "$out/seeds/$1")
  mkdir -p "$corpus" "$findings"
  [ -f "$top/fuzz/dict/$name.dict" ] && dict=(-dict="$top/fuzz/dict/$name.dict")
  [ -d "$top/fuzz/regressions/$name" ] && inputs+=("$top/fuzz/regressions/$name")
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-25}" \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$findings" "${dict[@]}" "${inputs[@]}" \
    >"$out/logs/$name.log" 2>&1 || true
}
export -f run_target
export build out top seconds
mkdir -p "$out/logs"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}'

failed=0
printf '%-14s %14s %9s\n' target executions findings
for name in "${targets[@]}"; do
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log" | tail -1)"
  found="$(find "$out/findings/$name" -type f 2>/dev/null | wc -l)"
  if [ -z "$executions" ]; then
    # No final stats: the target died before its first report.
    executions="?"
    found=$((found > 0 ? found : 1))
  fi
  printf '%-14s %14s %9s\n' "$name" "$executions" "$found"
  if [ "$found" -gt 0 ]; then
    failed=1
    echo "  see $out/logs/$name.log and $out/findings/$name/" >&2
  fi
done
exit "$failed"
