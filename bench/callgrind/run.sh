#!/usr/bin/env bash
# Instructions per packet on the default receive path, counted by callgrind, for one build or
# for two side by side (before and after a change).
# Usage: bench/callgrind/run.sh [--count N] [--json FILE] [BUILD_DIR [BUILD_DIR2]]
# A build dir without build.ninja is configured from this tree (Release, no tests). The
# workload (callgrind_receive.cpp, from this tree) is compiled against each build's own headers
# and library, so both are measured by the same driver.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
opts=()
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --count | --json) opts+=("$1" "$2"); shift 2 ;;
    -h | --help) sed -n '2,7p' "$0"; exit 0 ;;
    *) builds+=("$1"); shift ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=("$root/build-perf")
if [ ${#builds[@]} -gt 2 ]; then
  echo "give one or two build dirs" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

drivers=()
for build in "${builds[@]}"; do
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRTPTS_BUILD_TESTS=OFF \
      >/dev/null
  fi
  ninja -C "$build" rtpts >/dev/null
  build="$(cd "$build" && pwd)"
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  lib=$(dirname "$(find "$build/decoder" -maxdepth 1 -name 'librtpts.so' | head -n 1)")
  mkdir -p "$build/callgrind"
  driver="$build/callgrind/rtpts_callgrind_receive"
  "${cxx:-c++}" -std=c++17 -O2 -g -I"$src/decoder/include" -I"$src/platform" -I"$root/bench/e2e" \
    "$here/callgrind_receive.cpp" -o "$driver" -L"$lib" -lrtpts -Wl,-rpath,"$lib" -pthread
  drivers+=("$(basename "$(dirname "$build")")/$(basename "$build")=$driver")
done
exec python3 "$here/table.py" "${opts[@]}" "${drivers[@]}"
