#!/usr/bin/env bash
# Runs scripts/check_paths.sh on small repositories made for the purpose: a planted reference
# outside the repository must fail the check and be named by file and line; paths that stay
# inside must pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME STATUS [OUTPUT-PATTERN]: runs the check on $work/repo and compares.
expect() {
  local name="$1" want="$2" pattern="${3:-}" output status
  set +e
  output="$("$work/repo/scripts/check_paths.sh" "$work/repo" 2>&1)"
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

fresh_repo() {
  rm -rf "$work/repo"
  mkdir -p "$work/repo/scripts" "$work/repo/engine/map" "$work/repo/docs"
  cp "$here/check_paths.sh" "$work/repo/scripts/"
  git -C "$work/repo" init -q
  printf '#include "engine/map/map.h"\n#include "../map/key_frame.h"\n' \
    >"$work/repo/engine/map/map.cpp"
  printf 'set(PHOTOS "${PROJECT_SOURCE_DIR}/data/photos")\n' >"$work/repo/CMakeLists.txt"
  printf 'Photographs live in `data/photos/`.\n' >"$work/repo/docs/README.md"
  git -C "$work/repo" add -A
}

# plant FILE LINE: appends LINE to FILE (created when missing) and tracks it.
plant() {
  mkdir -p "$(dirname "$work/repo/$1")"
  printf '%s\n' "$2" >>"$work/repo/$1"
  git -C "$work/repo" add -A
}

fresh_repo
expect "paths inside the repository" 0

cases=(
  'docs/README.md|Read them from `@UP@/shared/data/photos/`.|docs/README.md:2:'
  'CMakeLists.txt|set(PHOTOS "${PROJECT_SOURCE_DIR}/@UP@/shared/data/photos")|CMakeLists.txt:2:'
  'CMakeLists.txt|set(OTHER "${CMAKE_SOURCE_DIR}/../other")|CMakeLists.txt:2:'
  'engine/map/map.cpp|const fs::path folder = fs::path(VELMAR_SOURCE_DIR) / ".." / "x";|engine/map/map.cpp:3:'
  'engine/map/map.cpp|const char* kFolder = "../../../data";|engine/map/map.cpp:3:'
  'bench/photos.h|#define PHOTOS "../@UP@/shared/data/photos"|bench/photos.h:1:'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line where <<<"$entry"
  line="${line//@UP@/..}"  # the planted text is spelled out only here, so this file names no such path
  fresh_repo
  plant "$file" "$line"
  expect "planted in $file: $line" 1 "$where"
done

# A relative path that stays inside from where its file lies passes.
fresh_repo
plant 'engine/map/deep.cpp' '#include "../../engine/map/map.h"'
expect "relative path within the repository" 0

[[ $failures -eq 0 ]]
