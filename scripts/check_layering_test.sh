#!/usr/bin/env bash
# Runs scripts/check_layering.sh on small repositories made for the purpose: an include that
# goes up the layer table, or a source in a folder without a row, must fail the check and be
# named by file and line; includes down the table, within a row and from tests must pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME STATUS [OUTPUT-PATTERN]: runs the check on $work/repo and compares.
expect() {
  local name="$1" want="$2" pattern="${3:-}" output status
  set +e
  output="$("$work/repo/scripts/check_layering.sh" "$work/repo" 2>&1)"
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

# A repository with one header in each SDK folder, each including only what lies below it.
fresh_repo() {
  rm -rf "$work/repo"
  mkdir -p "$work/repo/scripts"
  cp "$here/check_layering.sh" "$work/repo/scripts/"
  git -C "$work/repo" init -q
  local folder
  for folder in common sdk/core/types engine/service sdk/network sdk/core sdk/trackers \
    sdk/cloud sdk/runtime platform api; do
    mkdir -p "$work/repo/$folder"
    printf '#pragma once\n' >"$work/repo/$folder/base.h"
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
expect "empty folders" 0

# Includes down the table or within a folder pass.
passing=(
  'sdk/network/client.cpp|#include "engine/service/base.h"'
  'sdk/network/client.cpp|#include "sdk/core/types/base.h"'
  'sdk/core/camera.cpp|#include "sdk/network/base.h"'
  'sdk/core/camera.cpp|#include "sdk/core/base.h"'
  'sdk/trackers/tracker.cpp|#include "sdk/core/base.h"'
  'sdk/runtime/sdk.cpp|#include "sdk/trackers/base.h"'
  'sdk/runtime/sdk.cpp|#include "sdk/cloud/base.h"'
  'platform/camera.cpp|#include "sdk/runtime/base.h"'
  'api/runtime.cpp|#include "platform/base.h"'
  'sdk/network/client_test.cpp|#include "sdk/runtime/base.h"'
  'sdk/network/fake_test_support.h|#include "sdk/core/base.h"'
)
for entry in "${passing[@]}"; do
  IFS='|' read -r file line <<<"$entry"
  fresh_repo
  plant "$file" "$line"
  expect "down or within the table: $file: $line" 0
done

# Includes up the table fail, named by file and line.
failing=(
  'sdk/network/client.cpp|#include "sdk/core/base.h"|sdk/network/client.cpp:1: includes "sdk/core/base.h" (layer 21) from layer 20'
  'sdk/core/camera.h|#include "sdk/trackers/base.h"|sdk/core/camera.h:1:'
  'sdk/trackers/tracker.cpp|#include "sdk/runtime/base.h"|sdk/trackers/tracker.cpp:1:'
  'sdk/cloud/client.cpp|#include "sdk/runtime/base.h"|sdk/cloud/client.cpp:1:'
  'sdk/core/types/size.h|#include "sdk/core/base.h"|sdk/core/types/size.h:1:'
  'engine/service/service.cpp|#include "sdk/network/base.h"|engine/service/service.cpp:1:'
  'sdk/runtime/sdk.cpp|#include "platform/base.h"|sdk/runtime/sdk.cpp:1:'
)
for entry in "${failing[@]}"; do
  IFS='|' read -r file line where <<<"$entry"
  fresh_repo
  plant "$file" "$line"
  expect "up the table: $file: $line" 1 "$where"
done

# An SDK folder outside the five rows has no layer: its sources fail, and so do includes of it.
fresh_repo
plant 'sdk/extra/thing.cpp' '#include "sdk/core/base.h"'
expect "source in an SDK folder without a row" 1 "sdk/extra/thing.cpp: folder has no layer"
fresh_repo
plant 'sdk/runtime/sdk.cpp' '#include "sdk/extra/thing.h"'
expect "include of an SDK folder without a row" 1 'sdk/runtime/sdk.cpp:1: includes "sdk/extra/thing.h"'

[[ $failures -eq 0 ]]
