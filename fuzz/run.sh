#!/usr/bin/env bash
# Builds every fuzz target and runs each for SECONDS (default 60), starting from its committed
# seed corpus. Exits non-zero when a target crashes, leaks or fails a check; the input that did
# it is left in build-fuzz/artifacts/<target>/ (add it to fuzz/corpus/<target>/ once fixed).
# Usage: bash fuzz/run.sh [SECONDS]
set -uo pipefail
secs="${1:-60}"
if ! [[ "$secs" =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ]; then
  echo "usage: fuzz/run.sh [SECONDS]" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_OUT:-$here/../build-fuzz}"
export FUZZ_OUT="$out"
bash "$here/build.sh" || { echo "fuzz/run.sh: build failed" >&2; exit 1; }
engine="$(cat "$out/engine.txt")"

failed=0
summary=()
for source in "$here"/fuzz_*.cpp; do
  name="$(basename "$source" .cpp)"
  bin="$out/$name"
  [ -x "$bin" ] || { echo "fuzz/run.sh: $name was not built" >&2; failed=1; continue; }
  seeds="$here/corpus/$name"
  work="$out/corpus/$name"
  artifacts="$out/artifacts/$name"
  mkdir -p "$seeds" "$work" "$artifacts"
  log="$out/$name.log"
  echo "== $name: $secs s ($engine)"
  if [ "$engine" = libfuzzer ]; then
    # New inputs go to the working corpus; the committed seeds are only read.
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1
    rc=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  else
    "$bin" "$seeds" >"$log" 2>&1
    rc=$?
    runs="$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)"
  fi
  if [ $rc -ne 0 ]; then
    failed=1
    echo "!! $name failed (exit $rc); last lines of $log:"
    tail -40 "$log"
    summary+=("$name: FAILED after ${runs:-?} executions")
  else
    summary+=("$name: ${runs:-?} executions, corpus $(ls "$work" | wc -l) inputs")
  fi
done

echo "== fuzz summary ($engine, $secs s per target)"
printf '   %s\n' "${summary[@]}"
exit $failed
