#!/usr/bin/env bash
# Installs what is needed, builds the tracking example in release mode, generates its sample
# sequence once and follows the sample target through it: one JSON line per frame, a summary
# last, overlay pictures beside the sequence. Arguments replace the sample run, e.g.
#   scripts/run.sh my_frames/ poster.jpg --out overlays
#   scripts/run.sh walk.mp4 poster.jpg other.png --fov 62
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir="${BUILD_DIR:-build/release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target track_sequence track_sequence_make >/dev/null
example="$build_dir/examples/track_sequence"
if [ "${1:-}" = "--instant" ]; then
  shift
  if [ "$#" -gt 0 ]; then
    exec "$example/track_sequence" --instant "$@"
  fi
  walk="$example/floor_sample"
  if [ ! -f "$walk/orientation.jsonl" ]; then
    rm -rf "$walk"
    "$example/track_sequence_make" --floor data/photos/gravel.png "$walk.partial"
    mv "$walk.partial" "$walk"
  fi
  exec "$example/track_sequence" --instant --device-height 1.2 "$walk"
fi
if [ "$#" -gt 0 ]; then
  exec "$example/track_sequence" "$@"
fi
target="data/photos/rocket.jpg"
sample="$example/sample"
if [ ! -f "$sample/ground_truth.jsonl" ]; then
  rm -rf "$sample"
  "$example/track_sequence_make" "$target" "$sample.partial"
  mv "$sample.partial" "$sample"
fi
exec "$example/track_sequence" "$sample" "$target" --out "$example/sample_overlay"
