#!/usr/bin/env bash
# Checks that no source includes a folder above its own in the layer table of
# docs/ARCHITECTURE.md. Prints every offending include as file:line and exits 1.
# Tests (*_test.cpp) and test-support headers (*_test_support.h) are exempt.
# Usage: scripts/check_layering.sh [ROOT]   (default: the repository this script is in)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Folder prefix and layer, lowest first; folders on one layer may include each other.
# Keep in step with the table in docs/ARCHITECTURE.md.
layers='
engine/foundation/logging 1
sdk/core/types 2
common 2
engine/foundation/serialization 3
engine/foundation/image 4
engine/foundation/compute 4
engine/configuration 5
engine/solvers 6
engine/features 7
engine/neuralnet 8
engine/map 9
engine/estimators 10
engine/calibration 11
engine/frame 12
engine/recognition 13
engine/tracking 14
engine/initialization 15
engine/slam 16
engine/reconstruction 17
engine/objecttracking 18
engine/service 19
sdk/network 20
sdk/core 21
sdk/trackers 22
sdk/cloud 23
sdk/runtime 24
platform 25
platform/rendering 25
api 26
examples 27
bench 27
tools 27
fuzz 27
'

# Upward includes the system's design requires, as "including-file included-file".
exceptions='
engine/foundation/serialization/variant.cpp engine/frame/internal_stats.h
platform/capture/camera_registry.h api/velmar_api_export.h
'

if [ -d .git ] || git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
    '*.h' '*.hpp' '*.cpp' '*.cc' | sort -u)
else
  mapfile -t sources < <(find . -path ./build -prune -o -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print | sed 's|^\./||')
fi

printf '%s\n' "${sources[@]}" | awk -v layers="$layers" -v exceptions="$exceptions" '
  function layer_of(path,    best, bestLength, prefix) {
    best = -1; bestLength = -1
    for (prefix in layer) {
      if ((path == prefix || index(path, prefix "/") == 1) && length(prefix) > bestLength) {
        best = layer[prefix]; bestLength = length(prefix)
      }
    }
    return best
  }
  BEGIN {
    count = split(layers, lines, "\n")
    for (i = 1; i <= count; ++i) if (split(lines[i], f, " ") == 2) layer[f[1]] = f[2] + 0
    count = split(exceptions, lines, "\n")
    for (i = 1; i <= count; ++i) if (split(lines[i], f, " ") == 2) allowed[f[1] " " f[2]] = 1
    failures = 0
  }
  {
    file = $0
    if (file ~ /_test\.(cpp|cc)$/ || file ~ /_test_support\.h$/) next
    own = layer_of(file)
    if (own < 0) {
      if (file ~ /^(engine|sdk|common|platform|api|examples|bench|tools|fuzz)\//) {
        printf "%s: folder has no layer in scripts/check_layering.sh\n", file
        ++failures
      }
      next
    }
    number = 0
    while ((getline text < file) > 0) {
      ++number
      if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
      included = text
      sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", included)
      sub(/".*$/, "", included)
      target = layer_of(included)
      if (target < 0) {
        printf "%s:%d: includes \"%s\", which is not written from the repository root or lies in a folder without a layer\n", file, number, included
        ++failures
      } else if (target > own && !((file " " included) in allowed)) {
        printf "%s:%d: includes \"%s\" (layer %d) from layer %d\n", file, number, included, target, own
        ++failures
      }
    }
    close(file)
  }
  END {
    if (failures > 0) { printf "layering check: %d include(s) break the layer table\n", failures; exit 1 }
  }'
echo "layering check: passed"
