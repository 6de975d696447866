#!/usr/bin/env bash
# Peak RSS (VmHWM) of rtpts recv -o /dev/null with its default 10 MiB ring, read at the end of a
# paced stream on loopback, with the resident code and anonymous pages beside it.
# Usage: bench/e2e/peak_rss.sh TOOL SENDER RATE COUNT PORT
set -euo pipefail
tool=$1; sender=$2; rate=$3; count=$4; port=$5
"$tool" recv --port "$port" -o /dev/null -y --rcvbuf 4194304 -q --idle-timeout 1 >/dev/null 2>&1 &
pid=$!
sleep 0.5
"$sender" --port "$port" --rate "$rate" --count "$count" >/dev/null
grep -E "VmHWM|VmRSS" "/proc/$pid/status" | tr '\n' ' '
awk '/^(Rss|Anonymous):/{printf "%s %s kB ", $1, $2}' "/proc/$pid/smaps_rollup"
echo
wait $pid
