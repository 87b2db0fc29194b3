#!/usr/bin/env bash
# Checks the layout that decides where each test runs (cmake/Velmar.cmake):
#  - a test file that starts a thread (std::thread, std::jthread, std::async, the engine's
#    ThreadPool, the camera's FrameReader, a task put on the compute engine's pool) is named
#    *_concurrency_test.cpp, so the
#    ThreadSanitizer tree runs it; every such use outside one is printed as file:line. Long
#    accuracy runs (*_long_test.cpp) are exempt: hundreds of frames are too long under
#    ThreadSanitizer, and the concurrency tests run the same pooled paths on short inputs;
#  - every test file is in its folder's test executable (named in the folder's CMakeLists.txt);
#  - with --trees SANITIZER THREAD LONG (build trees after their build): the tests the
#    sanitizer tree labels "concurrency" are exactly the ThreadSanitizer tree's tests, and those
#    it labels "long" exactly the long tree's; the sanitizer tree runs the others, so together
#    the trees run every test.
# Usage: scripts/check_test_trees.sh [--root ROOT] [--trees SANITIZER THREAD LONG]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
trees=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --root) root="$2"; shift 2 ;;
    --trees) trees=("$2" "$3" "$4"); shift 4 ;;
    *) echo "usage: $0 [--root ROOT] [--trees SANITIZER THREAD LONG]" >&2; exit 2 ;;
  esac
done
cd "$root"
failures=0

# What starts a thread from a test: the standard library's threads and tasks, the engine's
# worker pool and the camera's frame pump; and work put on the compute engine's running pool,
# directly (pool->enqueue, enginePool().enqueue) or through the tests' helpers that hold a
# lane's worker (LaneBlocker) or queue a task of another owner (queueForeignTask). A name
# followed by '::' (std::thread::id, a static member) starts nothing, nor does a query of the
# pool (enginePool().queuedTaskCount).
starts_thread='(std::j?thread|std::async|\bThreadPool|\bFrameReader|\bLaneBlocker|\bqueueForeignTask)\b($|[^:]|:[^:])'
starts_thread+='|\b(pool|enginePool\(\))(->|\.)enqueue\('

mapfile -t tests < <(git ls-files --cached --others --exclude-standard -- '*_test.cpp' | sort -u)
for file in "${tests[@]}"; do
  [[ -f "$file" ]] || continue
  if [[ "$file" != *_concurrency_test.cpp && "$file" != *_long_test.cpp ]]; then
    while IFS= read -r hit; do
      echo "$file:${hit%%:*}: starts a thread outside a *_concurrency_test.cpp file:${hit#*:}"
      failures=$((failures + 1))
    done < <(grep -nE "$starts_thread" "$file" | grep -vE '^[0-9]+:[[:space:]]*//' || true)
  fi
  folder="$(dirname "$file")"
  name="$(basename "$file")"
  if [[ ! -f "$folder/CMakeLists.txt" ]] || ! grep -qE "(^|[[:space:]])$name([[:space:]]|$)" "$folder/CMakeLists.txt"; then
    echo "$file: not in its folder's test executable ($folder/CMakeLists.txt)"
    failures=$((failures + 1))
  fi
done

# The names of the tests a build tree holds, with the ctest options given, sorted.
tree_tests() {
  local dir="$1"; shift
  ctest --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort
}

# compare WHAT LEFT RIGHT: prints the names in one list and not in the other.
compare() {
  local what="$1" left="$2" right="$3" line
  while IFS= read -r line; do
    [[ -n "$line" ]] || continue
    echo "$what: $line"
    failures=$((failures + 1))
  done < <(comm -3 <(printf '%s\n' "$left") <(printf '%s\n' "$right") |
    sed 's/^\t/only in the second tree: /; t; s/^/only in the sanitizer tree: /')
}

if [[ ${#trees[@]} -eq 3 ]]; then
  sanitizer="${trees[0]}" thread="${trees[1]}" long="${trees[2]}"
  compare "concurrency tests, sanitizer and ThreadSanitizer trees" \
    "$(tree_tests "$sanitizer" -L '^concurrency$')" "$(tree_tests "$thread")"
  compare "long tests, sanitizer and long trees" \
    "$(tree_tests "$sanitizer" -L '^long$')" "$(tree_tests "$long")"
  # Every test the ThreadSanitizer and long trees hold carries its tree's label there.
  compare "ThreadSanitizer tree, tests without the concurrency label" \
    "$(tree_tests "$thread")" "$(tree_tests "$thread" -L '^concurrency$')"
  compare "long tree, tests without the long label" \
    "$(tree_tests "$long")" "$(tree_tests "$long" -L '^long$')"
fi

if [[ $failures -gt 0 ]]; then
  echo "test tree check: $failures problem(s)"
  exit 1
fi
echo "test tree check: passed"
