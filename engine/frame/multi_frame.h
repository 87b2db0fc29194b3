#pragma once

#include <cstdint>
#include <list>

#include "engine/map/key_frame.h"

namespace velmar {

// What the engine tracks on for one camera delivery: one key frame per camera position, whose
// first level is the working image. The engine service fills it on its update thread before the
// trackers run; trackers read it during processFrame. This is its record part; preparing the
// frames and building the pyramids come with the engine service.
class MultiFrame {
 public:
  MultiFrame() = default;
  MultiFrame(const MultiFrame&) = default;
  MultiFrame& operator=(const MultiFrame&) = default;
  virtual ~MultiFrame() = default;

  std::list<KeyFrame> levels;  // one per camera position, created on demand
  bool hasExternalPose = false;
  bool hasFrames = false;      // a delivered frame was kept
  bool pyramidBuilt = false;   // the pyramids of `levels` are built for this frame
  int32_t currentFrameId = -1;  // id of the last frame whose pyramid was built
  int32_t maxFrameWidth = 0;    // pixels, largest among the kept frames
  int32_t cameraPosition = 1;   // of the current frame (2 = front camera)
};

}  // namespace velmar
