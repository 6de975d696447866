#!/usr/bin/env bash
# Installs what the build needs, builds the rtpts tool and runs `rtpts demo`: the bundled sample
# stream sent over loopback with reordering and duplicates, received, and compared byte for byte.
# Usage: scripts/demo.sh [demo options, e.g. -v or --rate 50]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRTPTS_BUILD_TESTS=OFF -DRTPTS_BUILD_BENCH=OFF -DRTPTS_BUILD_EXAMPLES=OFF >/dev/null
ninja -C build-demo rtpts_tool
cd build-demo
exec ./tools/rtpts demo "$@"
