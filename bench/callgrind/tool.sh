#!/usr/bin/env bash
# Instructions per packet of the whole rtpts recv -o /dev/null, worker and reader thread each,
# counted by callgrind while a paced sender streams to it on loopback; one build or two.
# Usage: bench/callgrind/tool.sh [--rate R] [--count N] BUILD_DIR [BUILD_DIR2]
# Each thread's count is less that of a run given one packet (start, options, library loading
# and exit cancel out), divided by the datagrams the receiver took. Under callgrind the
# receiver runs some 50 times slower, so a build too slow for the rate loses datagrams (the
# socket's drops are printed) and its batches are larger than they would be natively.
set -euo pipefail
rate=50000
count=20000
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -ge 1 ] && [ ${#builds[@]} -le 2 ] || { echo "give one or two build dirs" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sender="${builds[0]}/bench/e2e/rtpts_e2e_send"
port=39500

# One receive under callgrind: prints "datagrams host_dropped main_thread_ir worker_thread_ir".
measure() {
  local tool=$1 packets=$2 out
  out=$(mktemp -p "$tmp" run.XXXXXX)
  valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out.%p" "$tool" recv \
    --port $port -o /dev/null -y --rcvbuf 4194304 -q --idle-timeout 2 --stats-json "$out.json" \
    >/dev/null 2>"$out.err" &
  local pid=$!
  sleep 3  # valgrind's start
  "$sender" --port $port --rate "$rate" --count "$packets" >/dev/null
  wait $pid
  python3 - "$out" <<'PY'
import glob, json, sys
out = sys.argv[1]
stats = json.load(open(out + ".json"))
totals = []
for path in sorted(glob.glob(out + ".*-*")):
    for line in open(path):
        if line.startswith("totals:") or line.startswith("summary:"):
            totals.append(int(line.split()[1]))
            break
# Thread 1 is the tool's main thread, the reader; thread 2 the receiver's worker.
print(stats["datagrams"], stats["host_dropped"], totals[0], totals[1])
PY
}

printf "Instructions per datagram taken, rtpts recv -o /dev/null at %s pkt/s (callgrind, %s sent)\n" "$rate" "$count"
printf "%-40s %10s %10s %10s %10s %8s\n" build reader worker whole taken dropped
for build in "${builds[@]}"; do
  read -r _ _ main0 worker0 < <(measure "$build/tools/rtpts" 1)
  port=$((port + 1))
  read -r taken dropped main worker < <(measure "$build/tools/rtpts" "$count")
  port=$((port + 1))
  python3 -c "
r = ($main - $main0) / $taken; w = ($worker - $worker0) / $taken
print('%-40s %10.1f %10.1f %10.1f %10d %8d' % ('$build'[-40:], r, w, r + w, $taken, $dropped))"
done
