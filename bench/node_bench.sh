#!/usr/bin/env bash
# Whole nodes on loopback, timed from the outside:
#  - a download between two nodes, with the old pacing and unpaced, against two RC4 passes and
#    one MD5 pass over the same number of bytes (OpenSSL, timed in the same run);
#  - an idle node: wake-ups per second (voluntary context switches of all its threads),
#    processor time and resident memory;
#  - a node encoding a large file unpaced: its resident memory at most;
#  - (PARTS=crowd, not run by default) a crowd: one holder, a node downloading the file alone,
#    then CROWD (10) nodes downloading it at once, all unpaced; the slowest of the crowd against
#    the lone download, and the processor time of the holder and of the downloaders.
#
# Usage: [PARTS=...] [CROWD=N] bench/node_bench.sh [BUILD] [DOWNLOAD_MIB] [ENCODE_MIB]
#   BUILD: a Release build folder holding app/mivel-node and bench/speed_bench
#          (default build/release; cmake --build build/release --target mivel-node speed_bench)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# Absolute, since the nodes run in folders of their own.
build="$(cd "${1:-$top/build/release}" && pwd)"
download_mib="${2:-64}"
encode_mib="${3:-256}"
node="$build/app/mivel-node"
bench="$build/bench/speed_bench"
for program in "$node" "$bench"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
# Six decimals: awk would round a time in seconds since 1970 to six digits.
calc() { awk -v OFMT=%.6f "BEGIN { print $* }"; }
elapsed() { calc "$2 - $1"; }
base_port=$((20000 + RANDOM % 20000))

# The settings file with the pacing given: UploadRateCap DownloadRateCap LocalWorkPace.
settings() {
  printf 'mivel:\r\n\tbasic config:\r\n\t\tport = %s\r\n\t\tspeed = 120\r\n\t\tgroup:\r\n' "$1"
  printf '\t\t\t_ = a\r\n\t\t\t_ = b\r\n\t\t\t_ = c\r\n'
  printf '\t\tDownloadFolder = down\r\n\t\tUploadFolder = up\r\n\t\tCacheFolder = cache\r\n'
  printf '\t\tUploadRateCap = %s\r\n\t\tDownloadRateCap = %s\r\n\t\tLocalWorkPace = %s\r\n' \
    "$2" "$3" "$4"
}

# start NAME PORT UPCAP DOWNCAP PACE [SEED_PORT]: a node in $work/NAME driven through a fifo.
start() {
  local dir="$work/$1"
  mkdir -p "$dir/up" "$dir/down" "$dir/cache"
  settings "$2" "$3" "$4" "$5" > "$dir/mivel.stt"
  if [ -n "${6:-}" ]; then "$node" --address-string "127.0.0.1:$6" > "$dir/Noderef.txt"; fi
  mkfifo "$dir/in"
  (cd "$dir" && exec "$node" --dir "$dir" --address 127.0.0.1 --port "$2" < "$dir/in" > "$dir/out" 2>&1) &
  pids+=($!)
  eval "pid_$1=$!"
  # Held open so that the node's input never ends.
  eval "exec {fd_$1}> \"$dir/in\""
}
say() { local fd="fd_$1"; echo "$2" >&"${!fd}"; }
stop() {
  local pid="pid_$1"
  say "$1" quit
  wait "${!pid}" 2>/dev/null || true
}

# until SECONDS COMMAND...: runs the command every 0.05 s (POLL) until it succeeds.
until_true() {
  local limit=$1
  shift
  local deadline
  deadline=$(calc "$(now) + $limit")
  until "$@"; do
    # In parentheses, or awk would print into a file named by the deadline.
    if [ "$(calc "($(now) > $deadline)")" = 1 ]; then return 1; fi
    sleep "${POLL:-0.05}"
  done
}
up_empty() { [ -z "$(ls -A "$work/$1/up")" ]; }
has_key() {
  say "$1" "keys %$2"
  sleep 0.2
  grep -q "^$2" "$work/$1/out"
}
# Whether the download list shows every block of the item received.
all_blocks() {
  : > "$work/$1/out"
  say "$1" downloads
  until_true 2 grep -qE "^[0-9]+ downloads?$" "$work/$1/out" || return 1
  grep -qE "^$2.*\s([0-9]+)/\1(\s|$)" "$work/$1/out"
}
# When the last block reached the file's block database: its last write. Read afterwards, so
# that the download's end is exact without polling that would take processor time from the
# nodes on a small machine.
last_write() {
  local db
  db=$(ls "$work/$1/cache/"*.db | grep -v '/index\.db$')
  stat -c %.9Y "$db"
}
decoded() { [ -f "$work/$1/down/$2" ]; }

# download LABEL UPCAP DOWNCAP PACE: one file from node a_LABEL to node b_LABEL.
download() {
  local label=$1 a="a_$1" b="b_$1" pa=$((base_port++)) pb=$((base_port++))
  start "$a" "$pa" "$2" "$3" "$4"
  head -c $((download_mib << 20)) /dev/urandom > "$work/$label.bin"
  cp "$work/$label.bin" "$work/$a/up/file.bin"
  local hash
  hash=$(md5sum "$work/$label.bin" | cut -d' ' -f1)
  until_true 600 up_empty "$a" || { echo "$label: encode did not finish" >&2; return 1; }
  start "$b" "$pb" "$2" "$3" "$4" "$pa"
  say "$b" "search %$hash"
  until_true 120 has_key "$b" "$hash" || { echo "$label: no key found" >&2; return 1; }
  local t0 t1 t2
  t0=$(now)
  say "$b" "download $hash"
  POLL=0.25 until_true 1200 all_blocks "$b" "$hash" || { echo "$label: download stalled" >&2; return 1; }
  t1=$(last_write "$b")
  if [ "$(calc "($t1 < $t0)")" = 1 ]; then echo "$label: no block written" >&2; return 1; fi
  until_true 1200 decoded "$b" file.bin || { echo "$label: no decoded file" >&2; return 1; }
  t2=$(now)
  cmp -s "$work/$b/down/file.bin" "$work/$label.bin" || echo "$label: THE FILE DIFFERS" >&2
  local blocks file
  blocks=$(calc "$download_mib * 1048576 / $(elapsed "$t0" "$t1") / 1000000")
  file=$(calc "$download_mib * 1048576 / $(elapsed "$t0" "$t2") / 1000000")
  printf '%-58s %6.1f MB/s (blocks), %6.1f MB/s (to the decoded file)\n' \
    "download $download_mib MiB over loopback, $label" "$blocks" "$file"
  eval "rate_$label=$blocks"
  stop "$a"
  stop "$b"
}

# The wake-ups of all the node's threads, and its processor ticks.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
resident() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

idle() {
  local pa=$((base_port++)) pb=$((base_port++))
  start idle_a "$pa" -1 -1 10
  start idle_b "$pb" -1 -1 10 "$pa"
  # Linked and settled.
  sleep 8
  local s0 t0 c0 s1 t1 c1 seconds=20
  s0=$(switches "$pid_idle_b")
  c0=$(ticks "$pid_idle_b")
  t0=$(now)
  sleep "$seconds"
  s1=$(switches "$pid_idle_b")
  c1=$(ticks "$pid_idle_b")
  t1=$(now)
  local span
  span=$(elapsed "$t0" "$t1")
  printf '%-58s %6.1f wake-ups/s (goal <= 20), %.2f %% of a core, %d MiB resident (goal < 20)\n' \
    "idle node with one link" "$(calc "($s1 - $s0) / $span")" \
    "$(calc "($c1 - $c0) / $(getconf CLK_TCK) / $span * 100")" \
    "$(($(resident "$pid_idle_b") / 1024))"
  stop idle_a
  stop idle_b
}

encoding_memory() {
  local p=$((base_port++))
  start enc "$p" 0 0 0
  head -c $((encode_mib << 20)) /dev/urandom > "$work/enc/file.tmp"
  local peak=0 r t0 t1
  t0=$(now)
  mv "$work/enc/file.tmp" "$work/enc/up/file.bin"
  while ! up_empty enc; do
    r=$(resident "$pid_enc")
    ((r > peak)) && peak=$r
    sleep 0.1
  done
  t1=$(now)
  printf '%-58s %d MiB resident at most (goal < 64), %.1f s to leave the upload folder\n' \
    "node encoding $encode_mib MiB, unpaced" "$((peak / 1024))" "$(elapsed "$t0" "$t1")"
  stop enc
}

# fetch_together LABEL COUNT HOLDER_PORT HASH: COUNT fresh nodes find the file on the holder,
# then ask for it at the same moment; sets crowd_slowest and crowd_median (seconds from the ask
# to each decoded file) and crowd_ticks (their processor ticks, the holder's excluded).
fetch_together() {
  local label=$1 count=$2 holder_port=$3 hash=$4 i
  local names=()
  for i in $(seq "$count"); do
    names+=("${label}_$i")
    start "${label}_$i" "$((base_port++))" 0 0 0 "$holder_port"
  done
  for name in "${names[@]}"; do say "$name" "search %$hash"; done
  for name in "${names[@]}"; do
    until_true 120 has_key "$name" "$hash" || { echo "$label: $name found no key" >&2; return 1; }
  done
  local t0 left times=() ticks0=0 ticks1=0 pid
  for name in "${names[@]}"; do pid="pid_$name"; ticks0=$((ticks0 + $(ticks "${!pid}"))); done
  t0=$(now)
  for name in "${names[@]}"; do say "$name" "download $hash"; done
  left=("${names[@]}")
  local deadline
  deadline=$(calc "$t0 + 1800")
  while ((${#left[@]} > 0)); do
    local still=()
    for name in "${left[@]}"; do
      if decoded "$name" file.bin; then
        times+=("$(elapsed "$t0" "$(now)")")
        pid="pid_$name"
        ticks1=$((ticks1 + $(ticks "${!pid}")))
        cmp -s "$work/$name/down/file.bin" "$work/crowd.bin" || echo "$name: THE FILE DIFFERS" >&2
      else
        still+=("$name")
      fi
    done
    left=("${still[@]}")
    if [ "$(calc "($(now) > $deadline)")" = 1 ]; then
      echo "$label: ${#left[@]} of $count never had the decoded file" >&2
      return 1
    fi
    sleep 0.25
  done
  crowd_ticks=$((ticks1 - ticks0))
  read -r crowd_median crowd_slowest < <(printf '%s\n' "${times[@]}" | sort -g |
    awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)], t[NR]}')
  for name in "${names[@]}"; do stop "$name"; done
}

crowd() {
  local count="${CROWD:-10}" ph=$((base_port++)) hash
  start holder "$ph" 0 0 0
  head -c $((download_mib << 20)) /dev/urandom > "$work/crowd.bin"
  cp "$work/crowd.bin" "$work/holder/up/file.bin"
  hash=$(md5sum "$work/crowd.bin" | cut -d' ' -f1)
  until_true 600 up_empty holder || { echo "crowd: encode did not finish" >&2; return 1; }
  local hz h0 solo solo_ticks solo_holder
  hz=$(getconf CLK_TCK)
  h0=$(ticks "$pid_holder")
  fetch_together alone 1 "$ph" "$hash" || return 1
  solo=$crowd_slowest
  solo_ticks=$crowd_ticks
  solo_holder=$(($(ticks "$pid_holder") - h0))
  h0=$(ticks "$pid_holder")
  fetch_together crowd "$count" "$ph" "$hash" || return 1
  printf '%-58s %6.1f s to the decoded file; %.1f s CPU downloader, %.1f s holder\n' \
    "download $download_mib MiB alone, unpaced" "$solo" "$(calc "$solo_ticks / $hz")" \
    "$(calc "$solo_holder / $hz")"
  printf '%-58s %6.1f s slowest, %.1f s median; %.1f s CPU downloaders, %.1f s holder\n' \
    "the same, $count nodes at once" "$crowd_slowest" "$crowd_median" \
    "$(calc "$crowd_ticks / $hz")" "$(calc "($(ticks "$pid_holder") - $h0) / $hz")"
  printf '%-58s ratio %.2f (goal <= 3)\n' "  slowest of $count / alone" \
    "$(calc "$crowd_slowest / $solo")"
  stop holder
}

# PARTS picks some of them, e.g. PARTS=unpaced (default: all four).
parts=" ${PARTS:-unpaced paced idle encoding} "
want() { [[ "$parts" == *" $1 "* ]]; }
if want unpaced; then
  reference=$("$bench" --transfer-reference "$download_mib")
  printf '%-58s %6.1f MB/s\n' "two RC4 passes + one MD5 pass (OpenSSL)" "$reference"
  download unpaced 0 0 0
  printf '%-58s ratio %.2f (goal >= 0.5)\n' "  unpaced download / reference" \
    "$(calc "$rate_unpaced / $reference")"
fi
if want paced; then download paced -1 -1 10; fi
if want idle; then idle; fi
if want encoding; then encoding_memory; fi
if want crowd; then crowd; fi
