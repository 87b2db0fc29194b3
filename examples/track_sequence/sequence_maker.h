#pragma once

// Renders a synthetic sequence of a target photograph on the tour trajectory (still start,
// turns, out of view and back) followed by a still tail, and writes its frames and ground truth,
// for the tracking example and its tests. Also renders a walk over a textured floor with its camera
// path and orientation readings, for the example's instant mode.

#include <array>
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

// A walk over a floor for instant tracking: the floor photograph (longer side 1 m, centred at
// the origin) on a floor of the same texture, seen by a camera `height` metres above it,
// looking down about 50 degrees, drifting sideways at 0.12 m/s and turning up to 12 degrees
// either way. Distances are in metres: the photograph's longer side is 1.
struct FloorOptions {
  std::string floor;  // the floor photograph
  int64_t frames = 150;
  int width = 640;
  int height = 480;
  double fov = 60.0;          // horizontal, degrees
  double cameraHeight = 1.2;  // metres above the floor
  uint64_t seed = 1;
};

// The orientation reading (row-major) a phone would give at a camera-from-floor pose
// (column-major, floor x right, y down as in the photograph, z into the floor): the sensor
// matrix whose device-motion event is the camera-from-floor rotation with the floor's z up.
std::array<double, 9> orientationReading(const std::array<double, 16>& cameraFromFloor);

// Writes the frames, ground_truth.jsonl (the camera-from-floor pose of every frame, in metres)
// and orientation.jsonl (one orientation reading a frame, [milliseconds, M11, ..., M33]) into
// `folder`. False with a reason.
bool makeFloorSequence(const FloorOptions& options, const std::string& folder, std::string* reason);

}  // namespace track_sequence
