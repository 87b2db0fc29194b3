#!/usr/bin/env bash
# Builds the benchmarks in release mode (with OpenCV and Ceres as side-by-side peers)
# and runs them, then the planar and tracking accuracy tools. Extra arguments go to every benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --bench
build_dir="${BUILD_DIR:-build/bench}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF \
  -DVELMAR_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir"
for binary in "$build_dir"/bench/*_bench; do
  echo "== $(basename "$binary")"
  "$binary" "$@"
done
# Planar target accuracy on the shared photographs, beside OpenCV's pipelines.
echo "== planar_accuracy"
"$build_dir/tools/planar_accuracy/planar_accuracy"
# Tracking through rendered handheld sequences, beside OpenCV's pipelines.
echo "== tracking_accuracy"
"$build_dir/tools/tracking_accuracy/tracking_accuracy"
