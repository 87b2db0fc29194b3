/*
 * Rotates and translates the map point into the camera frame, divides by its depth there and lets
 * the camera model turn the result into pixels, then returns the distance to the measured position
 * separately for each axis.
 */
#include "engine/estimators/key_frame_reprojection_error.h"

#include <cmath>

namespace velmar {

std::array<float, 2> keyFrameReprojectionError(const MapPoint& point, const KeyFrame& keyFrame,
                                               const Measurement& measurement) {
  const TooN::SE3<float>& pose = keyFrame.camFromWorld();
  const TooN::Vector<3, float> c = pose.get_rotation() * point.worldPos();
  const TooN::Vector<3, float>& t = pose.get_translation();
  const float z = c[2] + t[2];
  float u = 0.0f;
  float v = 0.0f;
  keyFrame->cameraModel.project((c[0] + t[0]) / z, (c[1] + t[1]) / z, u, v);
  return {std::fabs(u - measurement.rootPos[0]), std::fabs(v - measurement.rootPos[1])};
}

}  // namespace velmar
