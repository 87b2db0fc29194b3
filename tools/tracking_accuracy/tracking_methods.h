#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "tools/tracking_accuracy/tracking_report.h"

namespace tracking_accuracy {

// One way of following a planar target through a sequence, on the calling thread: started per
// sequence and seed with the target, then given the frames in order.
class TrackingMethod {
 public:
  virtual ~TrackingMethod() = default;
  virtual std::string name() const = 0;
  // `targetPath` is the target's photograph (the engine reads its dataset from it), `target` its
  // grey image, `focal` the frames' focal length in pixels (principal point at the centre).
  virtual bool start(const std::string& targetPath, const velmar::Layer<unsigned char>& target,
                     double focal, std::uint32_t seed) = 0;
  virtual FrameOutcome process(const velmar::Layer<unsigned char>& frame, int index) = 0;
};

// The engine service's frame path (recogniser, tracker manager, patch tracker) fed one grey
// 640 x 480 frame at a time and updated after each, as the engine plugin drives it; the target
// is a classification made from its photograph. Then, when built with OpenCV: per-frame BRISK
// and ORB pipelines (ratio test 0.8, RANSAC homography at 3 px, the planar example's acceptance)
// and KLT optical flow from an ORB detection, detected again when the flow loses the target.
std::vector<std::unique_ptr<TrackingMethod>> makeTrackingMethods();

inline constexpr const char* kEngineMethod = "ours (engine)";

}  // namespace tracking_accuracy
