/*
 * Turns a row-major matrix into a camera-from-world pose and works out which image features such a
 * pose can place on a world plane. startPoseFromMatrix consults hasUsableRotation before it reads
 * an element, so a null pointer ends in the default pose instead of a read through null.
 * planeStartPointCount moves the plane into camera coordinates once and then sends the ray of each
 * feature through planeStartPoint. The functions keep no state between calls.
 */
#include "engine/initialization/initialization_pose.h"

#include <cmath>

namespace velmar {

TooN::SE3<float> defaultStartPose() {
  // A turn of -45 degrees about x after the half turn about x that takes a z-up world into the
  // camera's (y down, z forward) axes: 3/4 of a half turn in all. The translation puts the
  // origin 1 / cos 45 degrees ahead along the optical axis.
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(2.3561945f, 0.0f, 0.0f)),
                          TooN::makeVector(0.0f, 0.0f, 1.4142135f));
}

bool hasUsableRotation(const float* m) {
  if (m == nullptr) return false;
  double rows[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const float value = m[4 * r + c];
      if (!std::isfinite(value)) return false;
      rows[r][c] = value;
    }
  }
  // The earlier rows already have unit length here, so the dot product is directly the amount to
  // subtract. If rows 0 and 1 are both (1, 0, 0), along is 1, row 1 becomes zero and the length
  // test rejects the block.
  for (int r = 0; r < 3; ++r) {
    for (int earlier = 0; earlier < r; ++earlier) {
      double along = 0.0;
      for (int c = 0; c < 3; ++c) along += rows[r][c] * rows[earlier][c];
      for (int c = 0; c < 3; ++c) rows[r][c] -= along * rows[earlier][c];
    }
    const double length =
        std::sqrt(rows[r][0] * rows[r][0] + rows[r][1] * rows[r][1] + rows[r][2] * rows[r][2]);
    if (!(length >= 1e-6)) return false;
    for (int c = 0; c < 3; ++c) rows[r][c] /= length;
  }
  return true;
}

TooN::SE3<float> startPoseFromMatrix(const float* m) {
  if (!hasUsableRotation(m)) return defaultStartPose();
  TooN::Matrix<3, 3, float> rotation;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation(r, c) = m[4 * r + c];
  }
  // SO3's constructor coerces the rows: normalise, remove the earlier rows, normalise.
  return TooN::SE3<float>(TooN::SO3<float>(rotation), TooN::makeVector(m[3], m[7], m[11]));
}

bool planeStartPoint(const TooN::Vector<3, float>& normal, const TooN::Vector<3, float>& onPlane,
                     float x, float y, TooN::Vector<3, float>& inCamera) {
  constexpr float kParallelRay = 0.0001f;
  constexpr float kMinPlaneDepth = 0.0001f;
  constexpr float kMaxPlaneDepth = 15.0f;
  const float facing = normal[0] * x + normal[1] * y + normal[2];
  // The negated comparison also turns away a NaN, and it keeps the division below from a divisor
  // near zero.
  if (!(std::fabs(facing) > kParallelRay)) return false;
  // s is the extra step along (x, y, 1) from the ray's point at depth 1. With normal (0, 0, 1) and
  // onPlane (0, 0, 2), s is 1 and the result is (2x, 2y, 2).
  const float s = ((onPlane[0] - x) * normal[0] + (onPlane[1] - y) * normal[1] +
                   (onPlane[2] - 1.0f) * normal[2]) /
                  facing;
  const float depth = 1.0f + s;
  if (!(depth >= kMinPlaneDepth && depth <= kMaxPlaneDepth)) return false;
  inCamera = TooN::makeVector(x + s * x, y + s * y, depth);
  return true;
}

std::size_t planeStartPointCount(const KeyFrame& frame, const TooN::SE3<float>& pose,
                                 float planeZ) {
  if (frame.get() == nullptr) return 0;
  // A normal is a direction and takes the rotation alone; the point on the plane needs the
  // translation too.
  const TooN::Vector<3, float> normal =
      pose.get_rotation() * TooN::makeVector(0.0f, 0.0f, 1.0f);
  const TooN::Vector<3, float> onPlane =
      pose.get_rotation() * TooN::makeVector(0.0f, 0.0f, planeZ) + pose.get_translation();
  const CameraModel_<float>& camera = frame->cameraModel;
  std::size_t count = 0;
  for (const InterestPoint& feature : frame->features) {
    float x = 0.0f;
    float y = 0.0f;
    camera.unproject(feature.coordsPixel[0], feature.coordsPixel[1], x, y);
    TooN::Vector<3, float> inCamera;
    if (planeStartPoint(normal, onPlane, x, y, inCamera)) ++count;
  }
  return count;
}

}  // namespace velmar
