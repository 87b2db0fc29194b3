#!/usr/bin/env bash
# Installs what is needed, builds in release mode, generates the sample images and finds the
# sample target in the sample scene. Arguments replace the default images and options, e.g.
#   scripts/run.sh TARGET.png SCENE.jpg --out overlay.png --features brisk
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir="${BUILD_DIR:-build/release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target planar_match planar_match_make_samples >/dev/null
if [ "$#" -gt 0 ]; then
  exec "$build_dir/examples/planar_match/planar_match" "$@"
fi
samples="$build_dir/examples/planar_match/samples"
mkdir -p "$samples"
"$build_dir/examples/planar_match/planar_match_make_samples" "$samples"
exec "$build_dir/examples/planar_match/planar_match" "$samples/target.png" "$samples/scene.png" \
  --out "$samples/overlay.png" --features brisk --seed 1
