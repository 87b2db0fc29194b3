#pragma once

// Renders a synthetic sequence of a target photograph on the tour trajectory (still start,
// turns, out of view and back) followed by a still tail, and writes its frames and ground truth, for the tracking example and its tests.

#include <cstdint>
#include <functional>
#include <string>

#include "examples/track_sequence/sequence_files.h"

namespace track_sequence {

struct SequenceOptions {
  std::string target;  // the target photograph
  int64_t frames = 150;
  int width = 640;
  int height = 480;
  double fov = 60.0;  // horizontal, degrees
  bool withoutTarget = false;
  uint64_t seed = 1;
  // The still start, a fraction of all frames: time for a live (real-time) replay's
  // recognition, which runs beside the frames; lock-step, the first frame is recognised.
  double stillFraction = 1.0 / 3.0;
  // After the tour, the camera stays on its frontal view for this fraction of the frames, so
  // that the target that came back has time to be recognised again: the rest of the frames
  // the tour leaves (it needs 59 beyond its still start).
  double tailFraction = 0.175;
};

// Writes frame_000000.png, ... and ground_truth.jsonl into `folder` (made when missing);
// `eachFrame`, when given, also receives every frame's picture. False with a reason.
bool makeSequence(const SequenceOptions& options, const std::string& folder,
                  const std::function<void(const Picture&)>& eachFrame, std::string* reason);

}  // namespace track_sequence
