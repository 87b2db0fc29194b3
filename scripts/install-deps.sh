#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent; works as root or through sudo.
# Usage: scripts/install-deps.sh [--bench]   (--bench adds the benchmark-only peers)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libeigen3-dev libtoon-dev libopenblas-serial-dev liblapack-dev
  libjsoncpp-dev zlib1g-dev libminizip-dev liblzma-dev libfreeimage-dev
  libcurl4-openssl-dev libssl-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  # The fuzz tree's compiler (scripts/fuzz.sh): clang 16, its sanitizer runtimes, and llvm-16
  # for the symbolizer that names the frames of a finding.
  clang-16 libclang-rt-16-dev llvm-16
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libopencv-dev libceres-dev libpcl-dev libgl1-mesa-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
