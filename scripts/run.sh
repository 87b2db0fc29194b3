#!/usr/bin/env bash
# Installs what is needed, builds in release mode and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir="${BUILD_DIR:-build/release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" >/dev/null
exec "$build_dir/examples/archive_roundtrip/archive_roundtrip" "$@"
