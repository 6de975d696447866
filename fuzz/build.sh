#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer + ASan + UBSan when available).
# Usage: fuzz/build.sh            (output in build-fuzz/ at the top of the tree, or $FUZZ_OUT)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_OUT:-$here/../build-fuzz}"
cxx="${FUZZ_CXX:-$(command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "fuzz/build.sh: clang++ not found (apt-get install clang)" >&2
  exit 1
fi
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$here" -B "$out" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$out" --parallel
