#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/estimators/ac_ransac.h"
#include "engine/estimators/epnp_solver.h"
#include "engine/estimators/pose_layout.h"

namespace velmar {

// Camera pose of a calibrated camera from 3D-2D correspondences of which some are wrong. Each
// iteration draws a sample from `engineRandomEngine`, solves it with EPnP, scores the pixel
// reprojection distances of all correspondences a-contrario (which also picks the inlier
// threshold) and refines an improving hypothesis on its inliers. The recogniser and the
// relocaliser run `run`; the calibration takes the plain EPnP pose of `computePoseFromAll`.
// Callers build one on the stack per estimate, on one thread; the point lists are held by
// reference and must outlive the estimator. Poses use the layout of `LayoutPose`.
class PnpRansacEstimator {
 public:
  // cameraMatrix: the intrinsic matrix [[fu, 0, uc], [0, fv, vc], [0, 0, 1]]. Only the first
  // min(world, image) correspondences take part; missing weights count as 1.
  PnpRansacEstimator(const Eigen::Matrix3f& cameraMatrix,
                     const std::vector<Eigen::Vector3f>& worldPoints,
                     const std::vector<Eigen::Vector2f>& imagePoints,
                     const std::vector<float>& weights);

  // Defaults: 0.99, 8, 300, 4, 0.4, 5.991, false, false.
  void setParameters(float confidence, int minimumInliers, int maximumIterations, int sampleSize,
                     float inlierRatio, float threshold, bool fixedIterations, bool weighted);

  // RANSAC estimate. True on success: the best pose, its inlier mask (one flag per
  // correspondence), inlier count and threshold (largest inlier residual, pixels). On failure
  // the identity pose, an empty mask, count 0 and threshold -1; with fewer correspondences than
  // the minimum inliers only the identity pose is written. Every run starts from a clean state.
  bool run(LayoutPose& pose, std::vector<bool>& inlierMask, int& inlierCount, float& threshold);

  // Plain EPnP on all correspondences; false (and the identity pose) for degenerate input.
  bool computePoseFromAll(LayoutPose& pose);

  int correspondenceCount() const { return static_cast<int>(count_); }
  int minimumInliers() const { return minimumInliers_; }
  int iterations() const { return iterations_; }
  float inlierRatio() const { return inlierRatio_; }
  int sampleSize() const { return sampleSize_; }
  // Iterations done by the last run.
  int iterationCounter() const { return iterationCounter_; }
  const std::vector<float>& thresholds() const { return thresholds_; }

  // log10 alpha0 of the scorers: the single-precision -3.23 widened.
  static constexpr double kLog10Alpha0 = static_cast<double>(-3.23f);

 private:
  void resetState();
  // Draws a sample from pool_ (a copy of the index pool) and records the draws in drawnSlots_.
  void drawSample();
  // Puts pool_ back to the index pool by undoing the recorded draws in reverse.
  void restorePool();
  void computeResiduals(const EpnpSolver::Rotation& rotation,
                        const EpnpSolver::Translation& translation, std::vector<float>& residuals);
  bool refine(AcRansac::Score& score);
  static int countSet(const std::vector<bool>& mask);

  EpnpSolver solver_;
  std::vector<std::size_t> indexPool_;  // 0 .. n - 1
  const std::vector<Eigen::Vector2f>& imagePoints_;
  const std::vector<Eigen::Vector3f>& worldPoints_;
  std::size_t count_;  // correspondences taking part: min(world, image)
  float fu_;
  float fv_;
  float uc_;
  float vc_;

  float confidence_ = 0.99f;
  int minimumInliers_ = 8;
  int iterations_ = 1;
  float inlierRatio_ = 0.4f;
  int sampleSize_ = 4;
  std::vector<float> thresholds_;  // one per correspondence; not used by the scoring
  std::vector<float> weights_;

  LayoutPose hypothesisPose_ = identityLayoutPose();
  int iterationCounter_ = 0;
  std::vector<bool> bestInlierMask_;
  int bestInlierCount_ = 0;
  LayoutPose bestPose_ = identityLayoutPose();
  LayoutPose refinedPose_ = identityLayoutPose();
  std::vector<bool> refinedInlierMask_;
  int refinedInlierCount_ = 0;

  // Per-iteration scratch of `run`, kept so that iterations do not allocate.
  std::vector<std::size_t> pool_;
  std::vector<std::pair<std::size_t, std::size_t>> drawnSlots_;  // (pool position, index)
  std::vector<float> residuals_;
};

}  // namespace velmar
