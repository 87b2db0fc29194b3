#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/configuration/image_tracker_configuration.h"
#include "engine/estimators/estimator_interface.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/key_frame.h"
#include "engine/map/tracking_point.h"
#include "engine/recognition/model2d.h"
#include "engine/tracking/image_pyramid.h"
#include "engine/tracking/motion_model.h"
#include "engine/tracking/patch_samples.h"
#include "engine/tracking/target_offset_estimator.h"
#include "engine/tracking/template_optimizer.h"
#include "engine/tracking/tracker_base.h"
#include "engine/tracking/tracking_point_manager.h"

namespace velmar {

// Follows one recognised planar or cylinder image target from frame to frame (tracker kind 0).
// Each frame predicts the pose with a motion model, searches small target patches in two
// stages (coarse: few points, wide radius; fine: more points) around their predicted positions
// by normalised cross-correlation, estimates the pose robustly from the matches, checks the
// mirror-ambiguous pose and refines the pose by dense template alignment. With an external
// (device) pose it learns the target's place in that frame and bridges up to two lost frames.
//
// Internal target frame of planar targets: the target lies on the plane z = 1 (normalised
// target units, larger side 1, centred); reported poses move the origin onto the plane and turn
// y and z over. Created by the tracker factory, run by the tracker manager on its update thread
// (one tracker at a time); holds no lock. The tracking mask and the point registry it writes
// are process-wide and guarded by their owners.
class PatchTracker : public TrackerBase {
 public:
  // (dataset target id, unique id, model, current pose); called every frame after the fifth.
  using ExtendedTrackingCallback =
      std::function<void(int32_t, int32_t, const Model2d&, const TooN::SE3<float>&)>;

  // Largest bank size and patch side any configuration may ask for; larger values are clamped.
  static constexpr int32_t kMaxPatchBankSize = 1024;
  static constexpr int32_t kMaxPatchSide = 32;
  static constexpr int32_t kMaxSearchRadius = 64;
  static constexpr int32_t kPyramidLevels = 4;
  static constexpr int32_t kCylinderLevels = 5;

  PatchTracker(int32_t trackerKind, int32_t datasetId, std::string trackerName, int32_t uniqueId,
               int32_t datasetTargetId, const ImageTrackerConfiguration& configuration,
               ExtendedTrackingCallback callback = {});
  ~PatchTracker() override;

  // TrackerBase slots.
  void start(const CameraModel_<float>& camera, const InitResult& init) override;
  // True without doing anything for a frame whose first key frame has no level-0 pixels;
  // otherwise whether the target is still tracked.
  bool processFrame(const MultiFrame& frame) override;
  void reset() override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* result() override { return &trackingResult; }
  void setInitializationPose(const float[16]) override {}
  void stop() override;
  bool isTracking() override { return coarseGood || fineGood; }
  void setAlignmentPose(const TooN::SE3<float>&) override {}
  std::array<int32_t, 4> boundingBox() override;
  // Reads the tracking mask back: sets `obstructed` when the target leaves the image or another
  // tracker covers one of its found points; otherwise updates the points' reliability.
  void postProcess(const Layer<unsigned char>& mask) override;
  void enableModelRendering() override {}
  void disableModelRendering() override {}
  void pointCloud(std::vector<PointXYZ>&) override {}

  // Called by the tracker manager once per frame for every kept patch tracker.
  // Paints the target quadrilateral (224 + tag) and the found coarse (32 + tag) and fine
  // (64 + tag) points into the mask; tag = targetTag % 32. Mask pixels are frame pixels shifted
  // right by the masking scale exponent.
  void paintTrackingMask(const CameraModel_<float>& camera, BaseLayer<unsigned char>& mask,
                         int32_t targetTag);
  // Scales point counts and search radii with the smoothed runtime (ms) of all patch trackers.
  void adaptToRuntime(float smoothedRuntimeMs);
  // Area in square pixels of the projected target quadrilateral in the current frame.
  float projectedTargetArea();

  // Stages, public so that the manager's tests and ours can drive them one at a time.
  void startWithTarget(const Model2d& targetModel, const TooN::SE3<float>& pose);
  void predictPose(const KeyFrame& frame);
  bool trackCoarseToFine(const KeyFrame& frame);
  void writeResult(const KeyFrame& frame);
  void updateTargetOffset(const KeyFrame& frame, const TooN::SE3<float>& reportedPose);
  // The external pose of the frame moved into the tracker's internal target frame.
  TooN::SE3<float> externalPrediction(const KeyFrame& frame) const;
  bool searchCoarse();
  bool searchFine();
  bool reinitialise(TooN::SE3<float>& pose, const CameraModel_<float>& camera);
  bool searchPatches(const std::vector<TrackingPoint*>& points, int32_t patchSide,
                     int32_t searchRadius, double& meanScore, int32_t bank, bool refined,
                     bool coarseThreshold, int32_t level);
  bool searchPointRefined(TrackingPoint& point, int32_t level);
  void warpTemplates(const std::vector<TrackingPoint*>& points, const CameraModel_<float>& camera,
                     int32_t bank, bool skipFound);
  void extractCylinderTemplates(std::vector<TrackingPoint*>& points, int32_t bank, int32_t level,
                                bool skipFound);
  void shiftCoarsePointsByImageMotion();
  void checkSecondPose(const std::vector<TrackingPoint*>& points,
                       const EstimationResult& fineEstimate, bool& updateMotionModel);
  void refineWithTemplate(const KeyFrame& frame);
  void renderCylinderAppearance(const CameraModel_<float>& camera);
  void updateTargetCorners(const CameraModel_<float>& camera);
  void updatePointReliability(const std::vector<TrackingPoint*>& points) const;
  // Takes the points under the cells the last template verification found occluded out of the
  // frame's selection: their patches would be matched to whatever covers them.
  void hideOccludedPoints();
  // Appends a template correction angle to its history (emptied by an angle above 1.5); with
  // more than four angles returns their mean and drops the oldest, else the angle itself.
  double recordCorrectionAngle(double angle);
  // Correlation threshold of the coarse stage: 0.88 at frame 0 falling linearly to
  // NCC_THRESHOLD_COARSE at frame 10.
  double coarseCorrelationThreshold() const;

  // Gaussian-weighted mean of the n newest pose vectors (translation, rotation vector), the
  // newest weighted most; the list holds at least n vectors, oldest first.
  static TooN::Vector<6, float> smoothPoseHistory(int32_t n, double sigma,
                                                  const std::vector<std::array<float, 7>>& list);
  // The pose whose rotation is mirrored across the plane through the camera centre orthogonal
  // to the translation (the second solution of a planar target seen under weak perspective).
  static TooN::SE3<float> mirrorPose(const TooN::SE3<float>& pose);
  // Sets `camera` to the frame's camera scaled to the size of one of its levels (unscaled when
  // that level has no pixels).
  static void setScaledCamera(CameraModel_<float>& camera, const KeyFrame& frame, int32_t level);
  // Image-from-target homography (target pixels to frame pixels) of a pose for a target of
  // the given size through the camera.
  static Matrix3x3f imageFromTarget(const TooN::SE3<float>& pose, const CameraModel_<float>& camera,
                                    int32_t targetWidth, int32_t targetHeight);

  bool isCylinder() const { return model->info.isCylinder != 0; }
  int32_t uniqueId() const { return trackingResult.trackerNumber; }
  // Number of buffers in each patch bank and the patch side after clamping.
  int32_t bankSize() const { return bankSize_; }
  int32_t patchSide() const { return patchSide_; }
  const unsigned char* patchBuffer(int32_t bank, int32_t index) const {
    return patchBanks_[bank].data() + static_cast<std::size_t>(index) * patchSide_ * patchSide_;
  }
  unsigned char* patchBuffer(int32_t bank, int32_t index) {
    return patchBanks_[bank].data() + static_cast<std::size_t>(index) * patchSide_ * patchSide_;
  }
  // A rendered cylinder pixel: the mean grey value rounded half up, clamped to 0..255.
  static unsigned char renderedValue(float sum, float count);

  TooN::SE3<float> currentPose;   // pose of this frame, target to camera; what is reported
  TooN::SE3<float> templatePose;  // pose of the template refinement
  TooN::SE3<float> coarsePose;
  TooN::SE3<float> finePose;
  TooN::SE3<float> previousPose;          // at the start of the frame, before prediction
  std::vector<PlanePoint> targetCorners;  // projected target corners, pixels; empty = stale
  float targetArea = 0.0f;                // square pixels
  TrackingPointManager pointManager;
  std::vector<TrackingPoint*> coarsePoints;  // owned by pointManager
  std::vector<TrackingPoint*> finePoints;    // owned by pointManager
  KeyFrame currentFrame;
  KeyFrame previousFrame;
  ImagePyramid targetPyramid;                            // target image, scale 0.5, 4 levels
  ImagePyramid targetMaskPyramid;                        // empty when the model has no mask
  std::vector<Image<unsigned char>> cylinderAppearance;  // per frame level, 5 levels
  std::vector<Image<unsigned char>> cylinderMask;        // 1 where the appearance is valid
  std::unique_ptr<EstimatorInterface> poseEstimator;
  Model2d model;
  MotionModel motionModel;
  bool justStarted = false;  // doubles the coarse radius during the first 8 frames
  bool restartPending = false;
  int32_t maskTag = 0;
  bool obstructed = false;
  int32_t frameCount = 0;  // frames since the last start
  float workLevel = 1.0f;  // runtime adaptation level in [0, 1]
  float motionBias = 0.0f;
  float depthScale = -1.0f;
  bool coarseGood = false;
  bool fineGood = false;
  float fineTemplateCost = 0.0f;
  int32_t fineTemplateSteps = 0;
  int32_t coarsePointCount = 0;
  int32_t finePointCount = 0;
  int32_t coarseSearchRadius = 0;
  int32_t fineSearchRadius = 0;
  TrackingResult trackingResult;
  int32_t datasetTargetId = 0;
  ExtendedTrackingCallback extendedTrackingCallback;
  TemplateOptimizer templateOptimizer;
  ImageTrackerConfiguration config;
  std::vector<std::array<float, 7>> templatePoseHistory;  // oldest first
  std::vector<double> templateAngleHistory;               // oldest first
  int32_t secondPoseCount = 0;
  bool templateUnsure = false;
  int32_t templateStableCount = 0;
  TooN::SE3<float> targetOffset;  // reported target frame in the external-pose frame
  bool targetOffsetValid = false;
  std::vector<TooN::Vector<3, float>> offsetSamples;
  TargetOffsetEstimator offsetEstimator;
  double targetScale = -1.0;  // metres per target unit; -1 unknown
  int32_t externalPoseFrames = 0;
  float templateOcclusion = 0.0f;

 private:
  // Clamps a point count to [0, bank size] and a radius to [0, kMaxSearchRadius].
  int32_t clampToBank(int32_t count) const;
  static int32_t clampRadius(int32_t radius);
  // Frame level image for the searches: the tracking pyramid for texture-pass targets.
  const Layer<unsigned char>& frameLevelImage(const KeyFrame& frame, int32_t level) const;
  void collectFound(const std::vector<TrackingPoint*>& points);

  // The current frame's camera at its level-0 size and at its level-1 size, set once a frame
  // (predictPose) and reused so that the frame step copies no camera.
  CameraModel_<float> frameCamera_;
  CameraModel_<float> levelOneCamera_;
  int32_t bankSize_ = 0;
  int32_t patchSide_ = 0;
  int32_t finePatchSide_ = 0;                                // of the refined per-point search
  std::array<std::vector<unsigned char>, 2> patchBanks_;     // 0 fine, 1 coarse and re-init
  std::vector<TrackingPoint*> foundScratch_;                 // found points handed to estimators
  std::vector<unsigned char> savedFound_;                    // found flags around the mirror check
  std::vector<std::shared_ptr<TrackingPoint>> depthPoints_;  // non-owning, for the depth ratio
  std::vector<TooN::Vector<3, float>> sortedOffsets_;        // median of the offset samples
  TrackingPoint projector_;                                  // projects cylinder surface points
  PatchSamples motionSamples_;                   // image-motion samples of the coarse pre-shift
  std::vector<std::array<float, 7>> blendPair_;  // the two poses of a template blend
  std::vector<PlanePoint> targetCornerSource_;   // target rectangle, target pixels
  std::vector<PlanePoint> quadScratch_;          // mask quadrilateral
  // Work images of the cylinder rendering, frame level-1 size.
  std::vector<float> renderCount_;
  std::vector<float> renderSum_;
  std::vector<unsigned char> visibleColumns_;
};

}  // namespace velmar
