#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test configuration:
# native, ASan+UBSan, TSan (clang), armhf under qemu-user, and a short fuzzing pass.
# Usage: scripts/run-tests.sh [native|asan|tsan|armhf|fuzz ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native asan tsan armhf fuzz)
jobs=$(nproc)
logdir="$root/build-ci-logs"
mkdir -p "$logdir"

want_armhf=""
for s in "${stages[@]}"; do [ "$s" = armhf ] && want_armhf="--armhf"; done
bash scripts/deps.sh $want_armhf

# Sanitizer runtimes cannot map their shadow memory with high mmap randomisation.
norandom=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  if ! sysctl -qw vm.mmap_rnd_bits=28 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
fi

passed_total=0
failed_total=0
failed_stages=()

# run_ctest <stage> <build dir> [ctest args...]
run_ctest() {
  local stage=$1 dir=$2; shift 2
  local log="$logdir/$stage.log" rc=0
  echo "==> $stage: ctest $*"
  "${norandom[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@" \
    2>&1 | tee "$log" || rc=$?
  local line passed failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((total - failed))
    passed_total=$((passed_total + passed))
    failed_total=$((failed_total + failed))
  fi
  if [ $rc -ne 0 ] || [ -z "$line" ]; then failed_stages+=("$stage"); fi
}

configure_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DRTPTS_WERROR=ON "$@" >"$logdir/$(basename "$dir")-configure.log"
  ninja -C "$dir" -j "$jobs"
}

for stage in "${stages[@]}"; do
  case "$stage" in
    native)
      configure_build build-ci-native -DCMAKE_BUILD_TYPE=RelWithDebInfo
      run_ctest native build-ci-native -LE soak
      ;;
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
      export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      configure_build build-ci-asan -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug \
        -DRTPTS_BUILD_BENCH=OFF
      run_ctest asan build-ci-asan -LE 'integration|install|netns'
      unset ASAN_OPTIONS UBSAN_OPTIONS
      ;;
    tsan)
      supp=""
      [ -f tests/tsan.supp ] && supp=":suppressions=$root/tests/tsan.supp"
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1$supp"
      configure_build build-ci-tsan -DSANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRTPTS_BUILD_BENCH=OFF \
        -DRTPTS_BUILD_EXAMPLES=OFF
      run_ctest tsan build-ci-tsan -LE 'integration|install|soak|netns'
      unset TSAN_OPTIONS
      ;;
    armhf)
      # The closest test of the target: 32-bit long, 64-bit atomics that must stay whole.
      configure_build build-ci-armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTPTS_BUILD_TOOLS=OFF -DRTPTS_BUILD_EXAMPLES=OFF \
        -DRTPTS_BUILD_BENCH=OFF
      run_ctest armhf build-ci-armhf -LE 'integration|install|soak|tool|netns'
      ;;
    fuzz)
      if [ -f fuzz/run.sh ]; then
        echo "==> fuzz: 60 s per target"
        if bash fuzz/run.sh 60 2>&1 | tee "$logdir/fuzz.log"; then :; else failed_stages+=(fuzz); fi
      fi
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done

echo
if [ ${#failed_stages[@]} -gt 0 ]; then
  # Only the end of a CI log may be kept: name what failed here, where it will be seen.
  for stage in "${failed_stages[@]}"; do
    [ -f "$logdir/$stage.log" ] || continue
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$logdir/$stage.log" |
      grep -E '^\s+[0-9]+ - ' | sed "s/^\s*/$stage: /" || true
  done
  echo "failed stages: ${failed_stages[*]}"
fi
echo "tests: $passed_total passed, $failed_total failed"
[ ${#failed_stages[@]} -eq 0 ]
