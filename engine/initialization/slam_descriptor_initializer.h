#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/point2d.h"
#include "engine/tracking/initializer.h"

namespace velmar {

// Starts a SLAM map from two views, from image features only. A frame with more than 200
// interest points becomes the reference; its points are followed through the next frames by
// descriptor matching (frame to frame within a small window, then back to the reference),
// and after every frame an epipolar (fundamental matrix) and a planar (homography)
// hypothesis compete for the reference-to-current motion. A start needs a mean parallax
// above 1.7 degrees, more than 30 % of the matched correspondences as inliers and more than
// 50 inliers; initResult then holds the reference key frame (the world: identity pose), the
// current key frame with the motion, and the correspondences with their triangulated points
// (mode kInitTwoView). Fewer than 100 matched correspondences take the next frame as a new
// reference. Update thread only; the two hypotheses run as two tasks unless
// runSynchronously is set.
class SlamDescriptorInitializer : public Initializer {
 public:
  // The input of both hypotheses: the matched correspondences in list order.
  struct StereoInitData {
    std::vector<Point2d_<float>> refPoints;  // reference pixels
    std::vector<Point2d_<float>> curPoints;  // current pixels
    std::vector<std::array<float, 2>> weights;  // (w, w), w = 1 / (match level + 1)
    std::vector<float> matchDistances;          // priors of the planar estimate
    HomographyPoseEstimator::FrameDescription settings;
  };

  // What checkRelativePose reports about one pose.
  struct PoseCheck {
    int32_t inliers = 0;
    float meanParallaxDeg = 0.0f;  // not a number without an inlier
    float score = 0.0f;
  };

  static constexpr std::size_t kMinReferencePoints = 200;  // a reference needs more
  static constexpr int32_t kMinTrackedCorrespondences = 100;
  static constexpr int32_t kMinInliers = 50;  // a start needs more

  SlamDescriptorInitializer(int32_t datasetId, std::string name, bool runSynchronously);

  void cancel() override;
  int32_t processFrame(const KeyFrame& frame) override;
  void restart() override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* trackingResult() override { return &trackingResult_; }
  const std::string& name() const override { return name_; }

  // One attempt to compute the start from the current correspondences.
  virtual bool tryInitialize();
  // Makes the frame the reference (state 1), or leaves state 0 when it cannot be one.
  virtual void takeReferenceFrame(const KeyFrame& frame);
  // Follows the correspondences into the frame.
  virtual void trackFrame(const KeyFrame& frame);

  // The matched correspondences as estimator input.
  StereoInitData stereoInitData() const;
  // Triangulates every matched correspondence with the reference-to-current `pose` and keeps
  // those in front of both cameras, with at least half a degree of parallax and a squared
  // reprojection error within maxReprojectionErrorSq in both views (their `point` and
  // `inlier` are written; `inlier` is cleared on the others). True for more than 50 inliers.
  bool checkRelativePose(const TooN::SE3<float>& pose, std::vector<InitPoint>& correspondences,
                         PoseCheck& check) const;
  // The hypotheses, each drawing its samples from `random`.
  bool estimateEpipolarHypothesis(const StereoInitData& data, InitResult& result,
                                  EngineRandomEngine& random) const;
  bool estimatePlanarHypothesis(const StereoInitData& data, InitResult& result,
                                EngineRandomEngine& random) const;

  // The median offset (x and y sorted separately, upper median) from each interest point of
  // `previous` to the nearest one of `current` on its level; (0, 0) without any pair.
  static std::array<float, 2> medianImageShift(const KeyFrame& previous, const KeyFrame& current);
  // The epipolar gate: no other decomposition has more inliers than 0.7 times the best
  // (formed in float), and the fundamental-matrix estimate had more than 10 inliers.
  static bool epipolarGatePasses(const std::array<int32_t, 4>& candidateInliers,
                                 std::size_t best, int32_t estimatorInliers);
  // 0 epipolar, 1 planar, -1 neither: the epipolar result only when its score is greater.
  static int chooseHypothesis(bool epipolar, float epipolarScore, bool planar, float planarScore);
  // The hypothesis the last attempt copied into initResult: 0 epipolar, 1 planar, -1 none.
  int chosenHypothesis() const { return chosenHypothesis_; }
  // The start gates: parallax, inlier share and inlier count, all strict.
  bool startGatesPass(float parallax, int32_t inliers, int32_t matched) const;

  const float minParallaxDeg = 1.7f;
  const float maxReprojectionErrorSq = 3.841f;
  const int32_t ransacIterations = 3000;
  const float minInlierRatio = 0.3f;
  const bool runSynchronously;

 protected:
  std::vector<int> featureToCorrespondence_;
  int chosenHypothesis_ = -1;
  std::string name_;
  TrackingResult trackingResult_;
};

}  // namespace velmar
