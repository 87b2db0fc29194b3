/*
 * Starts a map from camera poses delivered with the frames instead of poses estimated from the
 * images, in a two-view and a generic variant. Both copy the frame's external pose into
 * externalPose_, let their base class do the frame work, and then refresh externalResult_, which
 * is what trackingResult() hands out. The two-view variant overwrites the poses of the base's key
 * frames after the base has run, and tryInitialize reads those poses to triangulate the matched
 * points. The generic variant passes the pose down as a given pose, so the base skips its own pose
 * estimate.
 */
#include "engine/initialization/ext_pose_initializer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "engine/initialization/instant_initializer.h"
#include "engine/initialization/two_view_geometry.h"

namespace velmar {
namespace {

// Left squared so it compares with kMaxSquaredError without a root: an offset of (3, 4) pixels
// gives 25 and passes the limit of 36, (5, 4) gives 41 and fails.
float squaredPixelError(const CameraModel_<float>& camera, const TooN::Vector<3, float>& point,
                        const Point2d_<int>& pixel) {
  CameraModel_<float>::Vector2 projected;
  camera.projectPoint(CameraModel_<float>::Vector3(point[0], point[1], point[2]), projected);
  const float du = projected.x() - static_cast<float>(pixel.x);
  const float dv = projected.y() - static_cast<float>(pixel.y);
  return du * du + dv * dv;
}

void refreshExternalResult(TrackingResult& result, const std::string& name,
                           const TooN::SE3<float>& externalPose) {
  refreshInitializerResult(result, name, 1, externalPose);
}

}  // namespace

ExtPoseInitializer::ExtPoseInitializer(int32_t datasetId, std::string name,
                                       bool runSynchronously)
    : SlamDescriptorInitializer(datasetId, name, runSynchronously),
      externalName_(std::move(name)) {}

void ExtPoseInitializer::refreshResult() {
  refreshExternalResult(externalResult_, externalName_, externalPose_);
}

// A null frame only sets the state to idle; the external pose and the result of the previous frame
// stay as they were.
void ExtPoseInitializer::takeReferenceFrame(const KeyFrame& frame) {
  if (frame.get() == nullptr) {
    state_ = kIdle;
    return;
  }
  externalPose_ = frame.externalPose();
  SlamDescriptorInitializer::takeReferenceFrame(frame);
  // The key frame is looked up after the base call, so whatever pose the base gave it is replaced
  // by the external one.
  const KeyFrame& first = initResult_.firstKeyFrame;
  if (first.get() != nullptr) {
    first.setCamFromWorld(externalPose_);
    first.setFixed(true);
  }
  refreshResult();
}

void ExtPoseInitializer::trackFrame(const KeyFrame& frame) {
  // A null frame leaves the last external pose in force, and the second key frame, if there is
  // one, is then pinned to that.
  if (frame.get() != nullptr) externalPose_ = frame.externalPose();
  SlamDescriptorInitializer::trackFrame(frame);
  const KeyFrame& second = initResult_.secondKeyFrame;
  if (second.get() != nullptr) {
    second.setCamFromWorld(externalPose_);
    second.setFixed(true);
  }
  refreshResult();
}

bool ExtPoseInitializer::tryInitialize() {
  const KeyFrame& first = initResult_.firstKeyFrame;
  const KeyFrame& second = initResult_.secondKeyFrame;
  if (first.get() == nullptr || second.get() == nullptr) return false;
  const TooN::SE3<float> t1 = first.camFromWorld();
  const TooN::SE3<float> t2 = second.camFromWorld();
  // Takes first-camera coordinates to second-camera ones; the length of its translation is the
  // distance between the two camera centres, whatever the rotation.
  const TooN::SE3<float> relative = t2 * t1.inverse();
  const TooN::Vector<3, float> translation = relative.get_translation();
  const float baseline = std::sqrt(translation * translation);
  // Also refuses a pose that is not a number.
  if (!(static_cast<double>(baseline) >= kMinBaseline)) return false;

  const TooN::SE3<float> worldFromFirst = t1.inverse();
  const TooN::Vector<3, float> c1 = worldFromFirst.get_translation();
  const TooN::Vector<3, float> c2 = t2.inverse().get_translation();
  const CameraModel_<float>& firstCamera = first->cameraModel;
  const CameraModel_<float>& secondCamera = second->cameraModel;
  int32_t attempts = 0;
  int32_t inliers = 0;
  float angleSum = 0.0f;
  for (InitPoint& point : initResult_.points) {
    // Cleared before any test, so a point rejected below cannot keep the flag of an earlier
    // attempt.
    point.inlier = false;
    if (!point.matched) continue;
    ++attempts;
    const float x1[2] = {point.refNormalized.x, point.refNormalized.y};
    const float x2[2] = {point.curNormalized.x, point.curNormalized.y};
    TooN::Vector<3, float> x;
    if (!triangulatePointLinear(relative, x1, x2, x) || !(x[2] > 0.0f)) continue;
    const TooN::Vector<3, float> world = worldFromFirst * x;
    // The angle at the point between the directions to the two camera centres. Rounding can push
    // the cosine past 1, where acos gives NaN, so that case counts as no parallax. Centres 0.1
    // apart seen from 2 away give about 2.9 degrees and pass kMinAngleDeg; from 5 away they give
    // about 1.1 and fail.
    const float cosine = TooN::unit(c1 - world) * TooN::unit(c2 - world);
    const float angle =
        cosine >= 1.0f
            ? 0.0f
            : static_cast<float>(std::acos(cosine) * 180.0f / std::numbers::pi);
    const float e1 = squaredPixelError(firstCamera, t1 * world, point.refPixel);
    const float e2 = squaredPixelError(secondCamera, t2 * world, point.curPixel);
    if (!(std::max(e1, e2) <= kMaxSquaredError) || !(angle >= kMinAngleDeg)) continue;
    point.point = world;
    point.inlier = true;
    ++inliers;
    angleSum += angle;
  }
  initResult_.inlierCount = inliers;
  initResult_.flagA = false;
  initResult_.parallax = angleSum / static_cast<float>(inliers);
  // Without inliers the mean is 0/0, a NaN that fails the first comparison, so the division by
  // attempts is reached only with a non-zero count. Of 200 attempts, 70 inliers give 0.35 and
  // pass, 55 give 0.275 and fail.
  return initResult_.parallax > minParallaxDeg && inliers > kMinInliers &&
         static_cast<float>(inliers) / static_cast<float>(attempts) > minInlierRatio;
}

ExtPoseInitializerGeneric::ExtPoseInitializerGeneric(int32_t datasetId, std::string name,
                                                     std::shared_ptr<MapCollection> collection)
    : GenericInitializer(datasetId, name, std::move(collection)), externalName_(std::move(name)) {}

void ExtPoseInitializerGeneric::refreshResult() {
  refreshExternalResult(externalResult_, externalName_, externalPose_);
}

void ExtPoseInitializerGeneric::processFirstFrame(const KeyFrame& frame,
                                                  TooN::SE3<float>& givenPose,
                                                  bool /*useGivenPose*/) {
  externalPose_ = frame.get() != nullptr ? frame.externalPose() : TooN::SE3<float>();
  givenPose = externalPose_;
  // The caller's flag is ignored: the base's processFrame passes an identity pose and false, and
  // the external pose still takes over here.
  GenericInitializer::processFirstFrame(frame, externalPose_, true);
  refreshResult();
}

bool ExtPoseInitializerGeneric::processNextFrame(const KeyFrame& frame,
                                                 TooN::SE3<float>& givenPose,
                                                 bool /*useGivenPose*/) {
  externalPose_ = frame.get() != nullptr ? frame.externalPose() : TooN::SE3<float>();
  givenPose = externalPose_;
  const bool finished = GenericInitializer::processNextFrame(frame, externalPose_, true);
  refreshResult();
  return finished;
}

}  // namespace velmar
