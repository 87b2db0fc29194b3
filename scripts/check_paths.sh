#!/usr/bin/env bash
# Checks that no tracked file refers to a path outside the repository: a clone of the
# repository alone must build, test and run. Prints every offending line as file:line: text
# and exits 1. Flags
#   - the folder of shared data that lies beside a development checkout (a sibling "shared"),
#   - the project root climbed out of (${PROJECT_SOURCE_DIR}/.., a source-dir macro and ".."),
#   - a relative path with more "../" steps than its file lies deep in the repository.
# Usage: scripts/check_paths.sh [ROOT]   (default: the repository this script is in)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Text files only; this script names the patterns it looks for.
mapfile -t files < <(git ls-files --cached --others --exclude-standard |
  grep -v '^scripts/check_paths\(_test\)\?\.sh$' || true)
[[ ${#files[@]} -eq 0 ]] && exit 0

status=0
while IFS= read -r hit; do
  [[ -z "$hit" ]] && continue
  echo "$hit"
  status=1
done < <(
  printf '%s\0' "${files[@]}" | xargs -0 grep -nIH -P '(\.\./)+|\.\.[/"\\]|/\.\.\b' 2>/dev/null |
    perl -ne '
      my ($file, $line, $text) = /^([^:]*):(\d+):(.*)$/ or next;
      my $depth = () = $file =~ m{/}g;
      my $bad = 0;
      # The shared data folder beside a development checkout.
      $bad = 1 if $text =~ m{\.\./shared\b};
      # The project root climbed out of, in CMake or through a source-dir macro.
      $bad = 1 if $text =~ m{\$\{(PROJECT|CMAKE)_SOURCE_DIR\}/\.\.(/|"|\s|\)|$)};
      $bad = 1 if $text =~ m{[A-Z_]*SOURCE_DIR\w*\)?\s*/\s*"\.\."};
      # A relative path that climbs above the root from where its file lies.
      while ($text =~ m{(?<![\w./-])((?:\.\./)+)}g) {
        my $steps = () = $1 =~ m{\.\./}g;
        $bad = 1 if $steps > $depth;
      }
      print "$file:$line: $text\n" if $bad;
    '
)
if [[ $status -ne 0 ]]; then
  echo "These lines refer to paths outside the repository; a clone of it alone must work." >&2
fi
exit $status
