#!/usr/bin/env bash
# What an idle receiver costs, in every reception mode: `rtpts recv` started on loopback ports,
# fed a short burst with a gap in it (so each mode has had a gap to fill or give up), then left
# with nothing to receive; its user + system CPU over the idle seconds, from /proc, as a share
# of one core.
# Usage: bench/idle/run.sh [RTPTS_TOOL] [IDLE_SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${1:-$here/../../build/tools/rtpts}"
idle="${2:-5}"
[ -x "$tool" ] || { echo "bench/idle: no tool at $tool (build first)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
printf '%-18s %10s\n' "mode" "idle CPU"
base=39000
for mode in plain reorder-timeout rist fec fec+rist; do
  base=$((base + 10))
  args=(recv --port "$base" -o /dev/null -q)
  case "$mode" in
    reorder-timeout) args+=(--reorder-timeout 100) ;;
    rist) args+=(--rist) ;;
    fec) args+=(--fec) ;;
    fec+rist) args+=(--fec --rist) ;;
  esac
  "$tool" "${args[@]}" >"$work/$mode.out" 2>&1 &
  pid=$!
  sleep 0.5
  # 50 packets with 25 missing: a gap each mode must fill or give up.
  python3 - "$base" <<'PY'
import socket, struct, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = bytes([0x47, 0x1f, 0xff, 0x10]) + bytes(184)
for seq in range(50):
    if seq == 25:
        continue
    header = struct.pack("!BBHII", 0x80, 33, seq, seq * 900, 0x2a2a0000)
    s.sendto(header + payload * 7, ("127.0.0.1", port))
PY
  sleep 2  # past every mode's wait for the gap (FEC 500 ms, RIST 1000 ms)
  before=$(cpu_ticks "$pid")
  sleep "$idle"
  after=$(cpu_ticks "$pid")
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "bench/idle: rtpts recv ${args[*]} ended early:" >&2
    cat "$work/$mode.out" >&2
    exit 1
  fi
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v d=$((after - before)) -v t="$ticks" -v s="$idle" -v m="$mode" \
    'BEGIN { printf "%-18s %9.2f%%\n", m, 100 * d / t / s }'
done
