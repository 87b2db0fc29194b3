#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test but the long accuracy runs; then builds the test files that start
# threads (*_concurrency_test.cpp) with ThreadSanitizer in a second tree and runs them there;
# then builds the long accuracy runs (*_long_test.cpp: hundreds of rendered frames, minutes
# under the sanitizers) optimised in the release tree and runs them there. Last it checks that
# the three trees together ran every test. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check_layering.sh
scripts/check_paths.sh
# A test file that starts a thread is a *_concurrency_test.cpp file; every test file is built.
scripts/check_test_trees.sh
build_dir="${BUILD_DIR:-build/test}"
tsan_build_dir="${TSAN_BUILD_DIR:-build/tsan}"
long_build_dir="${LONG_BUILD_DIR:-build/release}"
# Optimised with line tables; -O1 keeps sanitizer builds of the template-heavy code quick, and
# line tables (-g1) are all the sanitizers' reports need: full debug info costs about a fifth
# more compile time and twice the object size.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVELMAR_SANITIZE=ON -DVELMAR_BUILD_TESTS=ON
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
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 -LE long

cmake -S . -B "$tsan_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVELMAR_SANITIZE_THREAD=ON \
  -DVELMAR_BUILD_TESTS=ON -DVELMAR_CONCURRENCY_TESTS_ONLY=ON -DVELMAR_BUILD_EXAMPLES=OFF \
  -DVELMAR_BUILD_TOOLS=OFF
cmake --build "$tsan_build_dir" --target velmar_concurrency_tests
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# The public end-to-end run takes minutes under ThreadSanitizer on two cores.
ctest --test-dir "$tsan_build_dir" --output-on-failure -j "$(nproc)" --timeout 1800 \
  -L concurrency --no-tests=error

# The long runs build in the release tree that scripts/run.sh and scripts/check_user_road.sh
# build the user's programs in: the engine compiles once for both (their configure turns the
# tests off, which changes no engine object).
cmake -S . -B "$long_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMAR_BUILD_TESTS=ON -DVELMAR_LONG_TESTS_ONLY=ON -DVELMAR_BUILD_EXAMPLES=ON \
  -DVELMAR_BUILD_TOOLS=ON
cmake --build "$long_build_dir" --target velmar_long_tests
ctest --test-dir "$long_build_dir" --output-on-failure -j "$(nproc)" --timeout 900 \
  -L long --no-tests=error

# The ThreadSanitizer tree holds exactly the sanitizer tree's concurrency tests, the long tree
# exactly its long tests.
scripts/check_test_trees.sh --trees "$build_dir" "$tsan_build_dir" "$long_build_dir"
scripts/check_user_road.sh
