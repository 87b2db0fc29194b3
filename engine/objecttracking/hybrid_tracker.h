#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/configuration/model_based_tracker_configuration.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/map/edge_model.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/objecttracking/edge_pyramid.h"
#include "engine/objecttracking/edge_visibility.h"
#include "engine/objecttracking/joint_feature_edge_optimizer.h"
#include "engine/slam/descriptor_matcher.h"
#include "engine/slam/patch_search.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"
#include "engine/tracking/motion_model.h"
#include "engine/tracking/target_offset_estimator.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// One estimate of the object's pose in an external pose source's frame: translation and
// rotation vector (axis times angle).
struct AlignmentSample {
  TooN::Vector<3, float> translation = TooN::Zeros;
  TooN::Vector<3, float> rotation = TooN::Zeros;
};

// Tracks a rigid object with an edge model in six degrees of freedom: the model's edge samples
// matched against the image edges and the map's feature points followed by KLT and re-found by
// descriptor feed one robust optimiser, run in a coarse pass on level 1 and a fine pass on
// level 0. In recognition mode the first untracked frame loses the target; in alignment mode
// the tracker waits at the alignment pose after a loss and verifies the next matches against
// the map's features before it reports them. Frames carrying an external pose teach it the
// object's pose in that frame, which then predicts and bridges up to five failed frames.
// The map is read, never extended. Driven by the tracker manager on the update thread.
class HybridTracker : public TrackerBase {
 public:
  static constexpr float kEdgeGradientThreshold = 100.0f;
  static constexpr int32_t kMaxBridgedFrames = 5;
  static constexpr int32_t kMinTrackedFramesForBridging = 5;
  static constexpr float kVerificationPassRatio = 0.55f;
  static constexpr std::size_t kVerificationMinPoints = 300;
  static constexpr std::size_t kMaxAlignmentSamples = 10;

  // The map must carry an edge model (std::invalid_argument otherwise); it is not owned.
  HybridTracker(int32_t datasetId, Map* map, bool synchronousMapping, int32_t trackerNumber,
                bool mapExtension);
  ~HybridTracker() override;

  void start(const CameraModel_<float>& camera, const InitResult& init) override;
  bool processFrame(const MultiFrame& frame) override;
  void reset() override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* result() override { return &result_; }
  void setInitializationPose(const float[16]) override {}
  void stop() override {}
  bool isTracking() override { return alive; }
  void setAlignmentPose(const TooN::SE3<float>& pose) override { initializationPose = pose; }
  std::array<int32_t, 4> boundingBox() override;
  void postProcess(const Layer<unsigned char>& image) override;
  void disableModelRendering() override { edgeVisibility.invalidateRenderer(); }
  void pointCloud(std::vector<PointXYZ>& points) override;

  // Per frame, in this order (hybrid_tracker_pose.cpp).
  void trackFeaturePoints(const KeyFrame& previous, const KeyFrame& current);
  bool estimatePose(bool coarse, const CameraModel_<float>& camera,
                    const std::vector<EdgePyramidLevel>& levels);
  void refineWithInliers(const CameraModel_<float>& camera,
                         const std::vector<EdgePyramidLevel>& levels);
  // The settings of a pass's first run before the second run's changes: strictness from the
  // configuration and the tracker's state, level offset f.
  JointOptimizerSettings passSettings(bool coarse, float levelOffset) const;
  float strictness(bool coarse) const;

  // hybrid_tracker_alignment.cpp.
  bool verifyAlignment(const KeyFrame& frame, const TooN::SE3<float>& pose);
  void updateExternalAlignment(const KeyFrame& frame);
  // Consecutive failures, tracked frames, the external alignment, scales and samples.
  void resetAlignment();

  const std::string& mapName() const { return mapName_; }
  int32_t trackerNumber() const { return trackerNumber_; }

  bool needsReinitialization = true;
  int32_t templatePatchSize = 8;
  int32_t verificationFrames = 5;
  ModelBasedTrackerConfiguration configuration;
  EdgeModel::Scale modelScale;
  std::vector<std::shared_ptr<SDTrackingPoint>> featurePoints;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> edgePoints;
  bool readyForFrame = false;
  bool alive = false;
  TooN::SE3<float> predictedPose;
  TooN::SE3<float> currentPose;
  double metricScale = -1.0;
  double estimatedScale = -1.0;
  int32_t consecutiveFailures = 0;
  TooN::SE3<float> worldFromObject;
  bool externalAlignmentValid = false;
  std::vector<AlignmentSample> alignmentSamples;
  bool trackedBothPasses = false;
  int32_t trackedFrames = 0;
  TooN::SE3<float> initializationPose;
  bool alignmentMode = false;
  int32_t verificationCount = 0;
  std::vector<bool> verificationResults;
  std::array<int, 4> kltCounters{};
  std::array<int, 4> matchCounters{};
  int32_t frameIterations = 0;
  float frameCostBegin = 0.0f;
  float frameCostEnd = 0.0f;
  float frameSigmaBegin = 0.0f;
  float frameSigmaEnd = 100000.0f;
  float frameAverageInlierCost = 0.0f;
  // The settings every optimiser run of the current frame received, in run order.
  std::vector<JointOptimizerSettings> frameRunSettings;
  // Milliseconds of the last frame's stages, in this order (for profiling).
  enum Stage { kFeatureStage, kPyramidStage, kSelectionStage, kCoarseStage, kFineStage, kPostStage };
  std::array<double, 6> stageMs{};
  EdgeVisibility edgeVisibility;

 private:
  void fillResult(const KeyFrame& frame);
  // E * worldFromObject with its translation in map units.
  TooN::SE3<float> poseFromExternal(const TooN::SE3<float>& external) const;
  bool runOptimizer(TooN::SE3<float>& pose, const JointOptimizerSettings& settings);

  Map* map_;
  std::string mapName_;
  int32_t trackerNumber_;
  SlidingWindow slidingWindow_;
  DescriptorMatcher descriptorMatcher_;
  Trevalon mapper_;
  JointFeatureEdgeOptimizer optimizer_;
  TrackingResult result_;
  EdgePyramid edgePyramid_;
  std::vector<EdgePyramidLevel> levels_;  // of the current frame; the optimiser points at it
  PatchSearch patchSearch_;
  MotionModel motionModel_;
  KeyFrame previousKeyFrame_;
  bool hasPreviousKeyFrame_ = false;
  TargetOffsetEstimator targetOffsetEstimator_;
};

}  // namespace velmar
