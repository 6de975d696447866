#!/usr/bin/env bash
# Builds the benchmark (Release) and runs the end-to-end comparison; prints a table and
# writes JSON. Any arguments go to e2e.py (e.g. --runs 5 --seconds 5 --rates 50000,200000).
# Needs ffmpeg, gst-launch-1.0 (plugins base/good/bad) and valgrind for the full table; each
# one missing is skipped with a note.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${RTPTS_BENCH_BUILD:-$root/build-perf}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRTPTS_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" rtpts_tool rtpts_e2e_send rtpts_e2e_minrecv rtpts_e2e_latency rtpts_e2e_hotpath \
  rtpts_e2e_ports rtpts_e2e_minmany
exec python3 "$root/bench/e2e/e2e.py" --build "$build" --json "${RTPTS_BENCH_JSON:-$build/e2e-results.json}" "$@"
