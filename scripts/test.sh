#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check_layering.sh
build_dir="${BUILD_DIR:-build/test}"
# Optimised with debug info; -O1 keeps sanitizer builds of the template-heavy code quick.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVELMAR_SANITIZE=ON -DVELMAR_BUILD_TESTS=ON
cmake --build "$build_dir"
# Parameterised tests print their cases by name (a PrintTo or a name generator), never as the
# raw bytes GoogleTest falls back to.
byte_dumps=$(find "$build_dir" -name '*_test' -type f -executable \
  -exec {} --gtest_list_tests \; | grep 'byte object' || true)
if [[ -n "$byte_dumps" ]]; then
  echo "Test parameters listed as byte dumps; give their type a PrintTo:" >&2
  echo "$byte_dumps" >&2
  exit 1
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
