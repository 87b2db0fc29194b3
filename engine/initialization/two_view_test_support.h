#pragma once

// Exact gate tests for two-view triangulation: what the point makers compute for one match
// (the point from the two features, its parallax, the larger squared pixel error), worked out
// the same way, and a search for the feature coordinates where such a value crosses a gate.

#include <TooN/se3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/foundation/image/camera_model.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/initialization/two_view_points.h"
#include "engine/map/key_frame.h"

namespace velmar::two_view_test {

inline float squaredPixelError(const CameraModel_<float>& camera,
                               const TooN::Vector<3, float>& point,
                               const std::array<float, 2>& pixel) {
  CameraModel_<float>::Vector2 projected;
  camera.projectPoint(CameraModel_<float>::Vector3(point[0], point[1], point[2]), projected);
  const float du = projected.x() - pixel[0];
  const float dv = projected.y() - pixel[1];
  return du * du + dv * dv;
}

struct Measure {
  TooN::Vector<3, float> world = TooN::Zeros;
  float angle = 0.0f;
  float error = 0.0f;
};

// Feature `c` of `current` matched with feature `r` of `reference`, both at their poses.
inline Measure measure(const KeyFrame& reference, const KeyFrame& current, int r, int c) {
  const TooN::SE3<float> currentPose = current.camFromWorld();
  const TooN::SE3<float> referencePose = reference.camFromWorld();
  const InterestPoint& cf = current->features[static_cast<std::size_t>(c)];
  const InterestPoint& rf = reference->features[static_cast<std::size_t>(r)];
  float nc[2];
  float nr[2];
  current->cameraModel.unproject(cf.coordsPixel[0], cf.coordsPixel[1], nc[0], nc[1]);
  reference->cameraModel.unproject(rf.coordsPixel[0], rf.coordsPixel[1], nr[0], nr[1]);
  TooN::Vector<3, float> point = TooN::Zeros;
  Measure result;
  if (!triangulatePointLinear(referencePose * currentPose.inverse(), nc, nr, point)) {
    result.angle = result.error = std::numeric_limits<float>::quiet_NaN();
    return result;
  }
  result.world = currentPose.inverse() * point;
  result.angle = rayAngleDegrees(result.world, currentPose.inverse().get_translation(),
                                 referencePose.inverse().get_translation());
  result.error =
      std::max(squaredPixelError(current->cameraModel, point, cf.coordsPixel),
               squaredPixelError(reference->cameraModel, referencePose * result.world,
                                 rf.coordsPixel));
  return result;
}

// The coordinate in [low, high] nearest to where `value` crosses `target`: bisection, then a
// walk over the neighbouring floats, keeping the coordinates of the smallest value at or
// above the target, the smallest value strictly above it and the largest value below it.
struct Straddle {
  float atOrAbove = 0.0f;
  float above = 0.0f;
  float below = 0.0f;
  float valueAtOrAbove = std::numeric_limits<float>::infinity();
  float valueAbove = std::numeric_limits<float>::infinity();
  float valueBelow = -std::numeric_limits<float>::infinity();
};

inline Straddle straddle(float low, float high, float target,
                         const std::function<float(float)>& value) {
  const bool rising = value(high) > value(low);
  for (int i = 0; i < 80; ++i) {
    const float middle = low + (high - low) / 2.0f;
    if (middle == low || middle == high) break;
    ((value(middle) >= target) == rising ? high : low) = middle;
  }
  Straddle result;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  float x = low;
  for (int i = 0; i < 400; ++i) x = std::nextafter(x, -kInfinity);
  for (int i = 0; i < 800; ++i, x = std::nextafter(x, kInfinity)) {
    const float v = value(x);
    if (v >= target && v < result.valueAtOrAbove) {
      result.valueAtOrAbove = v;
      result.atOrAbove = x;
    }
    if (v > target && v < result.valueAbove) {
      result.valueAbove = v;
      result.above = x;
    }
    if (v < target && v > result.valueBelow) {
      result.valueBelow = v;
      result.below = x;
    }
  }
  return result;
}

}  // namespace velmar::two_view_test
