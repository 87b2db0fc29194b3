#pragma once

#include <TooN/se3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/initialization/generic_initializer.h"
#include "engine/initialization/slam_descriptor_initializer.h"

namespace velmar {

// The two-view start for frames that carry the platform's camera pose: correspondences are
// followed as the two-view initialiser follows them, both key frames are pinned (fixed) at their
// external poses, and the start is a triangulation under that known relative pose, with no
// hypotheses. A start keeps the platform's metric scale and orientation (initResult's flagA,
// the alignment of the map, off). A frame without an external pose has the identity, so two of
// them have no baseline and never start. Runs on the caller's thread.
class ExtPoseInitializer : public SlamDescriptorInitializer {
 public:
  static constexpr double kMinBaseline = 0.02;
  static constexpr float kMaxSquaredError = 36.0f;  // six pixels, in both views
  static constexpr float kMinAngleDeg = 1.5f;

  ExtPoseInitializer(int32_t datasetId, std::string name, bool runSynchronously);

  // The external poses replace any application pose.
  void setInitializationPose(const float* /*pose*/) override {}
  TrackingResult* trackingResult() override { return &externalResult_; }
  const std::string& name() const override { return externalName_; }

  // Triangulates every matched correspondence under the key frames' poses; `point` (world) and
  // `inlier` of each accepted one are written, and initResult's inlier count, parallax (the mean
  // angle; not a number without inliers) and flagA (false). The pose is left as it is. True for
  // a mean angle above 1.7 degrees, more than 50 inliers and an inlier share above 0.3 of the
  // matched correspondences (a failed triangulation still counts as tried).
  bool tryInitialize() override;
  void takeReferenceFrame(const KeyFrame& frame) override;
  void trackFrame(const KeyFrame& frame) override;

  const TooN::SE3<float>& externalPose() const { return externalPose_; }

 private:
  void refreshResult();

  TooN::SE3<float> externalPose_;
  std::string externalName_;
  TrackingResult externalResult_;
};

// The generic initialiser driven by the platform's camera poses: every frame's external pose is
// the given pose (the pose argument of the two steps is overwritten with it), so the map is
// built in the platform's metric world with the poses held as they are.
class ExtPoseInitializerGeneric : public GenericInitializer {
 public:
  ExtPoseInitializerGeneric(int32_t datasetId, std::string name,
                            std::shared_ptr<MapCollection> collection);

  void setInitializationPose(const float* /*pose*/) override {}
  TrackingResult* trackingResult() override { return &externalResult_; }
  const std::string& name() const override { return externalName_; }

  void processFirstFrame(const KeyFrame& frame, TooN::SE3<float>& givenPose,
                         bool useGivenPose) override;
  bool processNextFrame(const KeyFrame& frame, TooN::SE3<float>& givenPose,
                        bool useGivenPose) override;

  const TooN::SE3<float>& externalPose() const { return externalPose_; }

 private:
  void refreshResult();

  TooN::SE3<float> externalPose_;
  std::string externalName_;
  TrackingResult externalResult_;
};

}  // namespace velmar
