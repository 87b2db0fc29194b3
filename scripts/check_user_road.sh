#!/usr/bin/env bash
# The user's own road in release, as README.md tells it: builds the tree scripts/run.sh builds,
# makes a short 640x480 video of the sample target with its ground truth (H.264 when the
# installed libavcodec can encode it, else lossless FFV1), runs the README's run command on it
# and judges the run against the truth (track_sequence_check); runs the same replay again while
# every core is kept busy and asks for the same frames recognised, tracked and lost; and asks
# for an empty standard error. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build/release}"
example="$build_dir/examples/track_sequence"
# The tree scripts/run.sh configures, built here three jobs at a time; run.sh then finds it
# built.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j3 --target track_sequence track_sequence_make track_sequence_check \
  >/dev/null

# The program links velmar::video and keeps it as needed (an --as-needed link drops a library
# nothing refers to).
if ! readelf -d "$example/track_sequence" | grep -q 'NEEDED.*libvelmar_video'; then
  echo "check_user_road: track_sequence does not load libvelmar_video" >&2
  exit 1
fi

work=$(mktemp -d /tmp/velmar_user_road_XXXXXX)
busy=()
cleanup() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

target="data/photos/rocket.jpg"
# The bounds: at least 90 % of the frames with the target wholly in view report it, the first
# report comes within 5 frames of the first such frame, and no report on those frames is more
# than 4 px off at a corner.
bounds=(--reported-share 0.9 --first-within 5 --corner-bound 4)
"$example/track_sequence_make" "$target" "$work/sequence" --frames 150 --video "$work/walk.mkv" \
  2>"$work/make.err" || { cat "$work/make.err" >&2; exit 1; }
grep '^wrote .* as ' "$work/make.err" || true

run() {
  scripts/run.sh "$work/walk.mkv" "$target" --fov 60 \
    --ground-truth "$work/sequence/ground_truth.jsonl" >"$work/$1.jsonl" 2>"$work/$1.err"
}

run quiet
"$example/track_sequence_check" "$work/quiet.jsonl" "$work/sequence/ground_truth.jsonl" \
  "${bounds[@]}"
if [[ -s "$work/quiet.err" ]]; then
  echo "check_user_road: a normal run wrote to standard error:" >&2
  cat "$work/quiet.err" >&2
  exit 1
fi

# The same replay with every core busy: lock-step delivery waits for each frame's work, so the
# machine's load changes its speed, not its results.
for _ in $(seq "$(nproc)"); do
  nice -n 19 bash -c 'while :; do :; done' &
  busy+=("$!")
done
run loaded
for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
busy=()
"$example/track_sequence_check" "$work/loaded.jsonl" "$work/sequence/ground_truth.jsonl" \
  "${bounds[@]}" --same-as "$work/quiet.jsonl"
echo "check_user_road: passed"
