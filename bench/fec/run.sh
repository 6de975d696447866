#!/usr/bin/env bash
# Prints the SMPTE 2022-1 recovery table: rtpts's decoder beside GStreamer's rtpst2022-1-fecdec
# on the same seeded losses of GStreamer-encoded streams (about two minutes: GStreamer's runs
# are replayed in real time). Usage: bash bench/fec/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" -j6 --target fec_table >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/fec/fec_table" "$work"
