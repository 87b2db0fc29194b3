#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/configuration/slam_descriptor_tracker_configuration.h"
#include "engine/estimators/bundle_baal.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_scales.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/slam/descriptor_matcher.h"
#include "engine/slam/patch_search.h"
#include "engine/slam/savitzky_golay_filter.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"
#include "engine/tracking/motion_model.h"
#include "engine/tracking/slam_tracker_base.h"
#include "engine/tracking/target_offset_estimator.h"

namespace velmar {

// Follows the camera against a SLAM map of key frames and map points: the last frame's
// inliers by patch search, the rest re-found by descriptor near their prediction, then a
// coarse pose from pyramid levels 2-3 and a fine pose from levels 0-1. It owns a mapper that
// grows the map from the key frames it hands over (always after an initialisation, with the
// extension flag for a recognised map), a sliding window of key frames around the camera and
// the matcher that picks the next frame's candidates. Object targets (mode 11) smooth their
// pose and, with a device pose delivered beside the frames, learn the offset between both so
// that short losses are bridged. Driven by the tracker manager on the update thread; the
// mapper's work runs on pool lane 1 under this tracker's number.
//
// Tracking modes: 2 instant, 10 two-view, 11 object target, 14 generic start, 15 extended
// image target.
class SlamDescriptorTracker : public SlamTrackerBase {
 public:
  static constexpr int kLevels = 4;
  static constexpr int kCoverageCells = 12;  // along the longer image side
  static constexpr int kMinStageInliers = 16;  // a stage needs more
  static constexpr double kMinStageInlierRatio = 0.5;  // and a larger ratio
  static constexpr int kCoarseIterations = 10;
  static constexpr int kFineIterations = 30;
  static constexpr int kStallFrames = 5;
  static constexpr double kStallSpeed = 0.007;
  static constexpr int kMaxCarriedFrames = 3;  // failed re-acquisitions end at this count
  static constexpr int kOffsetStableFrames = 10;
  static constexpr float kPoseJump = 2.0f;  // rotation-logarithm distance that restarts smoothing
  static constexpr int kStableFrames = 4;

  // `map` is not owned and must outlive the tracker (std::invalid_argument when null).
  SlamDescriptorTracker(int32_t kind, int32_t targetId, Map* map, bool synchronous,
                        bool mapExtension, bool lowPowerMode, int32_t targetMode,
                        int32_t ownerId, bool highResolution);
  ~SlamDescriptorTracker() override;

  void start(const CameraModel_<float>& camera, const InitResult& init) override;
  bool processFrame(const MultiFrame& frame) override;
  void reset() override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* result() override { return &result_; }
  void setInitializationPose(const float pose[16]) override;
  void stop() override;
  bool isTracking() override { return tracking; }
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) override;
  std::array<int32_t, 4> boundingBox() override;
  void postProcess(const Layer<unsigned char>& image) override;
  void pointCloud(std::vector<PointXYZ>& points) override;

  TooN::SE3<float> currentPose() override { return pose; }
  void copyMapperState(MapScales& state) override { state = mapper.mapScales(); }
  void mapInfo(CachedMapInfo& info) { mapper.copyMapInfo(info); }

  // Per-frame steps (slam_descriptor_tracker_frame.cpp), in the order processFrame runs them.
  // Patch search of the last inliers, its verification, re-finding of the rest, coverage.
  void trackPoints(const KeyFrame& frame, const TooN::SE3<float>& framePose);
  void refindPoints(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                    const KeyFrame& frame);
  // One robust pose estimate from the found points of `points`: true, with `stagePose`
  // replaced, when more than 16 inliers at a ratio above 0.5 give a finite pose; otherwise
  // the pose stays and the points lose their flags. `robustScale` receives the estimator's.
  bool poseStage(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                 const KeyFrame& frame, TooN::SE3<float>& stagePose, bool coarse,
                 float* robustScale);
  void twoStagePose(const std::vector<std::shared_ptr<SDTrackingPoint>>& coarse,
                    const std::vector<std::shared_ptr<SDTrackingPoint>>& fine,
                    const KeyFrame& frame);
  // Coarse points found before the coarse stage (mask) whose level-scaled residual under the
  // fine pose is below r become inliers again.
  void snapBack(float r, const std::vector<std::shared_ptr<SDTrackingPoint>>& coarse,
                const TooN::SE3<float>& finePose, const std::vector<bool>& mask,
                const KeyFrame& frame);
  void updateStatus(const KeyFrame& frame);
  void filterObjectPose();
  bool reacquireWithExternalPose(const KeyFrame& frame);
  void updateTargetOffset(const KeyFrame& frame);
  void publishResult(const KeyFrame& frame);

  // Key-frame hand-over (slam_descriptor_tracker.cpp).
  // Fraction of coverage cells that hold a feature of `frame` where fewer than two tracked
  // points lie.
  double newAreaFraction(const KeyFrame& frame) const;
  void keyFrameDecision();
  // E * targetOffset with its translation divided by targetScale.
  TooN::SE3<float> poseFromExternal(const TooN::SE3<float>& external) const;
  bool mapExtension() const { return extendedTracking; }
  int32_t ownerNumber() const { return ownerId; }

  bool poseFound = false;
  bool coarsePoseFound = false;
  int stallCounter = 0;
  MotionModel motionModel;
  TooN::SE3<float> pose;  // camera from world of the current frame
  TooN::SE3<float> predictedPose;
  Map* const map;
  SlidingWindow slidingWindow;
  DescriptorMatcher matcher;
  Trevalon mapper;
  std::vector<std::shared_ptr<SDTrackingPoint>> trackedPoints;
  KeyFrame currentKeyFrame;
  std::mutex trackerMutex;
  const int32_t targetMode;
  MapScales mapScales;
  Layer<int> coverageGrid;
  float coverageScaleX = 0.0f;
  float coverageScaleY = 0.0f;
  KeyFrame startKeyFrame;
  int framesSinceKeyFrame = 0;
  int trackingStatus = -1;  // 1 fine pose, 0 coarse pose only, -1 neither
  std::array<int, kLevels> descInliersEstablished{};
  std::array<int, kLevels> patchInliersEstablished{};
  std::array<int, kLevels> descInliers{};
  std::array<int, kLevels> patchInliers{};
  std::array<int, kLevels> descFound{};
  std::array<int, kLevels> patchFound{};
  std::array<int, kLevels> attempted{};
  std::string statusText;
  std::string mapName;
  const int32_t ownerId;
  int32_t targetWidth = -1;
  int32_t targetHeight = -1;
  int stableCount = kStableFrames;
  BundleBaal poseEstimator;
  SlamDescriptorTrackerConfiguration configuration;
  std::vector<SavitzkyGolayFilter::PoseRecord> poseHistory;
  SavitzkyGolayFilter poseFilter;
  bool poseFilterActive = false;  // object target without extension, filter switched on
  TooN::SE3<float> targetOffset;
  bool targetOffsetKnown = false;
  int offsetStableFrames = 0;
  TargetOffsetEstimator targetOffsetEstimator;
  double targetScale = -1.0;
  int externalPoseFrames = 0;
  const bool highResolution;
  int selectionFlags = 0;  // of the last start
  // Milliseconds of the last tracked frame's point search (patch search and re-finding) and of
  // its two pose stages; for profiling.
  double pointSearchMs = 0.0;
  double poseStagesMs = 0.0;
  PatchSearch patchSearch;

 private:
  void zeroCounters();
  // Clears the per-frame flags of every tracked point.
  void dropTrackedFlags();
  // Image scale of the frame being processed (the key frame's working-size factor).
  float imageScale_ = 1.0f;
  TrackingResult result_;
};

}  // namespace velmar
