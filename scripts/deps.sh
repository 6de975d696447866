#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests use. Safe to run again.
# Usage: scripts/deps.sh [--armhf]
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
      ffmpeg libavformat-dev libavcodec-dev libavutil-dev
      gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
      rist-tools
      valgrind)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ "${1:-}" = "--armhf" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    missing+=(__update__)
  fi
  for p in g++-arm-linux-gnueabihf qemu-user libgtest-dev:armhf libgmock-dev:armhf \
           libbenchmark-dev:armhf libatomic1:armhf libasan8:armhf libubsan1:armhf; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
fi
real=()
for p in "${missing[@]:-}"; do [ -n "$p" ] && [ "$p" != __update__ ] && real+=("$p"); done
if [ ${#real[@]} -gt 0 ] || [[ " ${missing[*]:-} " == *" __update__ "* ]]; then
  $SUDO apt-get update -qq
  if [ ${#real[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${real[@]}"
  fi
fi
