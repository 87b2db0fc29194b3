#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"

namespace planar_accuracy {

// What one method reports for one scene: whether it accepts a pose, the target's corners
// (0,0), (w,0), (w,h), (0,h) in the scene under its homography, and its per-frame stages.
struct Outcome {
  bool found = false;
  int inliers = 0;
  std::array<std::array<double, 2>, 4> corners{};
  double sceneFeaturesMilliseconds = 0.0;
  double matchingMilliseconds = 0.0;
  double estimationMilliseconds = 0.0;
};

// One target-finding pipeline under test, on the calling thread: constructed once (the
// set-up, timed), given each target once (its features, timed), then run on scenes. Images
// are one-channel grey.
class Method {
 public:
  virtual ~Method() = default;
  virtual std::string name() const = 0;
  double setupMilliseconds() const { return setupMilliseconds_; }
  // Prepares the target; returns the milliseconds it took.
  virtual double setTarget(const velmar::Layer<unsigned char>& target) = 0;
  // Searches the last target; `seed` makes the method's random draws repeatable.
  virtual Outcome find(const velmar::Layer<unsigned char>& scene, std::uint32_t seed) = 0;

 protected:
  double setupMilliseconds_ = 0.0;
};

// Our frame and BRISK paths and, when built with OpenCV, OpenCV's ORB (1,000 points), BRISK
// and AKAZE with a 0.8 ratio test and a RANSAC homography at 3 px; every method accepts a pose
// by the example's rule. OpenCV runs single-threaded.
std::vector<std::unique_ptr<Method>> makeMethods();

}  // namespace planar_accuracy
