#!/usr/bin/env bash
# Runs scripts/check_test_trees.sh on small repositories and build trees made for the purpose:
# a test file outside *_concurrency_test.cpp that starts a thread, or a test file its folder's
# executable lacks, must fail the check and be named; so must build trees whose concurrency or
# long tests differ. Threads in concurrency and long files, and names that start nothing
# (std::thread::id, a query of the pool, comments), pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME STATUS [OUTPUT-PATTERN] [-- CHECK-ARGUMENTS...]: runs the check and compares.
expect() {
  local name="$1" want="$2" pattern="${3:-}" output status
  shift 3 || shift $#
  [[ "${1:-}" == "--" ]] && shift
  set +e
  output="$("$here/check_test_trees.sh" --root "$work/repo" "$@" 2>&1)"
  status=$?
  set -e
  if [[ $status -ne $want ]]; then
    echo "FAIL $name: exit $status, expected $want"; echo "$output"; failures=$((failures + 1))
  elif [[ -n "$pattern" ]] && ! grep -qF -- "$pattern" <<<"$output"; then
    echo "FAIL $name: output lacks '$pattern'"; echo "$output"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# A repository with one folder whose executable lists three test files, none starting a thread.
fresh_repo() {
  rm -rf "$work/repo"
  mkdir -p "$work/repo/engine/part"
  git -C "$work/repo" init -q
  printf 'velmar_test(part_test\n  part_test.cpp\n  part_concurrency_test.cpp\n  part_long_test.cpp\n)\n' \
    >"$work/repo/engine/part/CMakeLists.txt"
  local file
  for file in part_test.cpp part_concurrency_test.cpp part_long_test.cpp; do
    printf 'TEST(Part, Runs) {}\n' >"$work/repo/engine/part/$file"
  done
  git -C "$work/repo" add -A
}

# plant FILE LINE: appends LINE to FILE (created when missing) and tracks it.
plant() {
  mkdir -p "$(dirname "$work/repo/$1")"
  printf '%s\n' "$2" >>"$work/repo/$1"
  git -C "$work/repo" add -A
}

fresh_repo
expect "no threads" 0

passing=(
  'engine/part/part_concurrency_test.cpp|  std::thread worker([] {});'
  'engine/part/part_concurrency_test.cpp|  auto done = std::async(std::launch::async, [] {});'
  'engine/part/part_concurrency_test.cpp|  ThreadPool pool(2);'
  'engine/part/part_long_test.cpp|  auto done = std::async(std::launch::async, [] {});'
  'engine/part/part_test.cpp|  const std::thread::id caller = std::this_thread::get_id();'
  'engine/part/part_test.cpp|  // A std::thread would race here.'
  'engine/part/part_test.cpp|  EXPECT_EQ(ThreadPool::kLaneCount, 3u);'
  'engine/part/part_test.cpp|  EXPECT_EQ(slam_test::enginePool().queuedTaskCount(1), 0u);'
  'engine/part/part_concurrency_test.cpp|  LaneBlocker blocker(0, kOtherOwner);'
  'engine/part/part_concurrency_test.cpp|  cmp::ComputeEngine::instance()->pool->enqueue([] {}, 1);'
)
for entry in "${passing[@]}"; do
  IFS='|' read -r file line <<<"$entry"
  fresh_repo
  plant "$file" "$line"
  expect "allowed: $file: $line" 0
done

failing=(
  'engine/part/part_test.cpp|  std::thread worker([] {});'
  'engine/part/part_test.cpp|  std::vector<std::thread> workers;'
  'engine/part/part_test.cpp|  std::jthread worker([] {});'
  'engine/part/part_test.cpp|  auto done = std::async(std::launch::async, [] {});'
  'engine/part/part_test.cpp|  ThreadPool pool(2);'
  'engine/part/part_test.cpp|  std::shared_ptr<FrameReader> reader = open();'
  'engine/part/part_test.cpp|  LaneBlocker blocker;'
  'engine/part/part_test.cpp|  using engine_service_test::LaneBlocker;'
  'engine/part/part_test.cpp|    if (c.queued != 0) queueForeignTask(c.queued, kOtherOwner);'
  'engine/part/part_test.cpp|  std::future<void> done = engine->pool->enqueue([] {}, 2, 1, 16);'
  'engine/part/part_test.cpp|  slam_test::enginePool().enqueue(task, 1);'
)
for entry in "${failing[@]}"; do
  IFS='|' read -r file line <<<"$entry"
  fresh_repo
  plant "$file" "$line"
  expect "starts a thread: $file: $line" 1 "$file:2: starts a thread outside a *_concurrency_test.cpp file"
done

# A test file no executable compiles leaves every tree.
fresh_repo
plant 'engine/part/forgotten_test.cpp' 'TEST(Forgotten, Runs) {}'
expect "test file outside the executable" 1 "engine/part/forgotten_test.cpp: not in its folder's test executable"
fresh_repo
plant 'engine/other/other_test.cpp' 'TEST(Other, Runs) {}'
expect "test file in a folder without a CMakeLists.txt" 1 "engine/other/other_test.cpp: not in its folder's test executable"

# tree DIR NAME[:LABEL]...: a build tree whose CTest file holds the tests named.
tree() {
  local dir="$work/$1" entry name label
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/CTestTestfile.cmake"
  for entry in "$@"; do
    name="${entry%%:*}"
    label="${entry#*:}"
    [[ "$label" == "$entry" ]] && label=""
    echo "add_test([==[$name]==] true)" >>"$dir/CTestTestfile.cmake"
    if [[ -n "$label" ]]; then
      echo "set_tests_properties([==[$name]==] PROPERTIES LABELS $label)" >>"$dir/CTestTestfile.cmake"
    fi
  done
}

fresh_repo
trees=(-- --trees "$work/sanitizer" "$work/thread" "$work/long")
tree sanitizer Part.Plain Part.Threaded:concurrency Part/Param.Case/0:concurrency Part.Long:long
tree thread Part.Threaded:concurrency Part/Param.Case/0:concurrency
tree long Part.Long:long
expect "trees that match" 0 "" "${trees[@]}"

tree thread Part.Threaded:concurrency
expect "a concurrency test the ThreadSanitizer tree lacks" 1 \
  "only in the sanitizer tree: Part/Param.Case/0" "${trees[@]}"

tree thread Part.Threaded:concurrency Part/Param.Case/0:concurrency Part.Plain:concurrency
expect "a ThreadSanitizer test the sanitizer tree does not label" 1 \
  "only in the second tree: Part.Plain" "${trees[@]}"

tree thread Part.Threaded:concurrency Part/Param.Case/0
expect "a ThreadSanitizer test without its label" 1 \
  "ThreadSanitizer tree, tests without the concurrency label" "${trees[@]}"

tree thread Part.Threaded:concurrency Part/Param.Case/0:concurrency
tree long
expect "a long test the long tree lacks" 1 "only in the sanitizer tree: Part.Long" "${trees[@]}"

tree long Part.Long
expect "a long test without its label" 1 "long tree, tests without the long label" "${trees[@]}"

[[ $failures -eq 0 ]]
