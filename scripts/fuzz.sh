#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, AddressSanitizer + UndefinedBehaviorSanitizer, coverage)
# in a tree of their own, writes their seed corpora with the engine's writers, and runs one
# target or every target for SECONDS each (default 60), FUZZ_JOBS targets at a time (default
# nproc). Fails when a target finds a crash, hang, leak or out-of-memory; the input that did it
# is left in BUILD/artifacts/TARGET/.
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-all}"
seconds="${2:-60}"
build_dir="${FUZZ_BUILD_DIR:-build/fuzz}"
# Above ZipBinInputStream::kMaxArchiveBytes (2 GiB, what one archive may inflate to), so an
# archive the reader accepts never trips the limit; the reader must refuse anything larger.
# A single allocation that large is a finding as well, reported when it is asked for.
rss_limit_mb=4096
# One input may take this long before it counts as a hang.
timeout_seconds=30

scripts/install-deps.sh
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVELMAR_BUILD_FUZZERS=ON \
  -DVELMAR_BUILD_TESTS=OFF -DVELMAR_BUILD_EXAMPLES=OFF -DVELMAR_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build_dir" --target velmar_fuzzers

mapfile -t all_targets < <(cd "$build_dir/fuzz" && ls -1 ./*_fuzzer | sed 's|^\./||')
if [[ "$target" == "all" ]]; then
  targets=("${all_targets[@]}")
elif [[ -x "$build_dir/fuzz/$target" ]]; then
  targets=("$target")
else
  echo "unknown fuzz target '$target'; one of: ${all_targets[*]}" >&2
  exit 2
fi

rm -rf "$build_dir/seeds"
"$build_dir/fuzz/make_seed_corpora" "$build_dir/seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# llvm-16 installs its symbolizer under a versioned name only.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
# Targets run FUZZ_JOBS at a time (default: one per core); each writes its own log and status,
# and is reported whole when it ends, so parallel runs never interleave their output.
jobs="${FUZZ_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi
((jobs <= ${#targets[@]})) || jobs=${#targets[@]}
status_dir="$build_dir/status"
rm -rf "$status_dir"
mkdir -p "$status_dir"

# Runs one target; its exit code and wall seconds go to STATUS_DIR/NAME.
run_target() {
  local name="$1"
  local corpus="$build_dir/corpus/$name"
  local artifacts="$build_dir/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  local start=$SECONDS
  local code=0
  # New inputs go to the first folder, which persists between runs; the seeds stay as written.
  "$build_dir/fuzz/$name" "$corpus" "$build_dir/seeds/$name" \
    -max_total_time="$seconds" -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$rss_limit_mb" \
    -timeout="$timeout_seconds" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 \
    >"$build_dir/$name.log" 2>&1 || code=$?
  echo "$code $((SECONDS - start))" >"$status_dir/$name"
}

# Prints the result of one finished target and counts it.
passed=0
failed=0
report_target() {
  local name="$1"
  local code=1 elapsed="?"
  # No status: the runner itself was killed.
  [[ -f "$status_dir/$name" ]] && read -r code elapsed <"$status_dir/$name"
  echo "== $name: ${seconds}s (ran ${elapsed}s)"
  if [[ "$code" -eq 0 ]]; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build_dir/$name.log" || true
    passed=$((passed + 1))
  else
    tail -n 60 "$build_dir/$name.log" >&2
    echo "$name FAILED (exit $code); inputs in $build_dir/artifacts/$name" >&2
    failed=$((failed + 1))
  fi
}

stage_start=$SECONDS
declare -A running=()  # pid -> target
for name in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do
    wait -n || true
    for pid in "${!running[@]}"; do
      if [[ -f "$status_dir/${running[$pid]}" ]] || ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || true
        report_target "${running[$pid]}"
        unset "running[$pid]"
      fi
    done
  done
  run_target "$name" &
  running[$!]="$name"
done
for pid in "${!running[@]}"; do
  wait "$pid" || true
  report_target "${running[$pid]}"
done
echo "fuzz: $passed passed, $failed failed ($((SECONDS - stage_start))s, $jobs at a time)"
[[ $failed -eq 0 ]]
