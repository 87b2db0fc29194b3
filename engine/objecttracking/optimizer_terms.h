#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/objecttracking/edge_pyramid.h"

namespace velmar {

// Residual values of a point behind the camera, and its fixed per-point costs.
inline constexpr float kBehindCameraResidual = 100000.0f;
inline constexpr float kBehindCameraFeatureCost = 2e10f;
inline constexpr float kBehindCameraEdgeCost = 3e10f;

// What `prepare` hands each term; every term reads its own group.
struct TermSettings {
  // Feature term: use only points measured on levels 0 and 1; refill the active list.
  bool lowLevelsOnly = false;
  bool rebuild = false;
  // Edge term: run the edge search and refill the active list from its matches.
  bool search = false;
  int32_t searchLevel = 0;
  float searchRange = 0.0f;
  float directionWeight = 0.0f;
  float maxOffset = 0.0f;   // sliding length along the image edge, search-level pixels
  float termWeight = 0.0f;  // shared by the active points; 0 gives each point weight 1
  // Inertia term.
  float inertiaWeight = 0.0f;
};

// One residual term of the joint pose optimiser. Jacobian rows hold, per residual, the
// derivative of the predicted measurement under a left pose increment (t, w) at 0 (the
// negated residual derivative): translation columns first. Buffers are sized by the caller.
class DemeterInterface {
 public:
  virtual ~DemeterInterface() = default;
  // Residuals, Jacobian rows (six floats each) and per-point squared residual norms at the
  // prepared pose.
  virtual bool evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                        std::span<float> costs) = 0;
  // Robust scale of the per-point costs (1 for none).
  virtual float estimateScale(int32_t kernel, float factor, std::span<const float> costs) const;
  // Fills one weight per residual and returns half the weighted sum of the kernel's rho.
  virtual float robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                             std::span<float> weights) const = 0;
  virtual void prepare(const TooN::SE3<float>& pose, const TermSettings& settings) = 0;
};

// Camera point R X + t and, in front of the camera, its pixel p and the 2 x 6 Jacobian of p
// under the left increment: the pinhole form J_proj [I | -[X_c]x] (lens distortion enters p
// only). False behind the camera (z <= 0).
bool projectWithPoseJacobian(const CameraModel_<float>& camera,
                             const TooN::Matrix<3, 3, float>& rotation,
                             const TooN::Vector<3, float>& translation,
                             const TooN::Vector<3, float>& point, TooN::Vector<2, float>& pixel,
                             TooN::Matrix<2, 6, float>& jacobian);

// Reprojection residuals (found - projected) / 2^sceneLevel of the map feature points the
// tracker found in the frame. Owned by the optimiser, used on its thread.
class FeaturePointTerms : public DemeterInterface {
 public:
  void setPoints(const std::vector<std::shared_ptr<SDTrackingPoint>>& points);
  void setCameraAndPose(const CameraModel_<float>& camera, const TooN::SE3<float>& pose);

  bool evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                std::span<float> costs) override;
  float robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                     std::span<float> weights) const override;
  void prepare(const TooN::SE3<float>& pose, const TermSettings& settings) override;
  // isInlier := bound^2 > cost for every active point; returns and stores the count.
  int32_t computeInliers(std::span<const float> costs, float bound);

  const std::vector<std::shared_ptr<SDTrackingPoint>>& activePoints() const { return active_; }
  int32_t inlierCount() const { return inlierCount_; }

 private:
  std::vector<std::shared_ptr<SDTrackingPoint>> given_;
  std::vector<std::shared_ptr<SDTrackingPoint>> active_;
  CameraModel_<float> camera_;
  TooN::Matrix<3, 3, float> rotation_ = TooN::Identity;
  TooN::Vector<3, float> translation_ = TooN::Zeros;
  int32_t inlierCount_ = 0;
};

// Model edge points against the image edges the search matched to them: two residuals for the
// offset across the measured edge (sliding freely up to the max offset along it) and one for
// the angle between projected and measured edge. Owned by the optimiser, used on its thread.
class EdgeTerms : public DemeterInterface {
 public:
  // The pyramid is not owned; it must outlive the points' use.
  void setPoints(const std::vector<EdgePyramidLevel>* pyramid,
                 const std::vector<std::shared_ptr<EdgeTrackingPoint>>& points);
  void setCameraAndPose(const CameraModel_<float>& camera, const TooN::SE3<float>& pose);

  bool evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                std::span<float> costs) override;
  // As evaluate, also writing per point the unweighted direction residual sign(c) c - 1.
  bool evaluateWithDirections(std::span<float> residuals, std::span<float> jacobianRows,
                              std::span<float> costs, std::span<float> directions);
  float robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                     std::span<float> weights) const override;
  void prepare(const TooN::SE3<float>& pose, const TermSettings& settings) override;
  // An active point is an inlier when distance^2 >= r1^2 + r2^2 and its direction residual
  // is at least cos(angle) - 1. Stores and returns the count, and the inliers' r1^2 + r2^2.
  int32_t computeInliers(std::span<const float> residuals, std::span<const float> directions,
                         float distance, float angleDegrees);
  // Edge inlier ratios of a grid over the given points' projections (row by row; -1 for a
  // cell of 7 points or fewer); empty when the projections span no area.
  std::vector<float> inlierRatioGrid(int32_t minCellSize, int32_t cells) const;

  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& givenPoints() const { return given_; }
  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& activePoints() const { return active_; }
  int32_t inlierCount() const { return inlierCount_; }
  float inlierCostSum() const { return inlierCostSum_; }
  float termWeight() const { return termWeight_; }
  float scaleX() const { return scaleX_; }
  float scaleY() const { return scaleY_; }

 private:
  const std::vector<EdgePyramidLevel>* pyramid_ = nullptr;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> given_;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> active_;
  CameraModel_<float> camera_;
  TooN::Matrix<3, 3, float> rotation_ = TooN::Identity;
  TooN::Vector<3, float> translation_ = TooN::Zeros;
  float directionWeight_ = 0.0f;
  float maxOffset_ = 0.0f;
  float scaleX_ = 1.0f;
  float scaleY_ = 1.0f;
  float inlierCostSum_ = 0.0f;
  int32_t inlierCount_ = 0;
  float termWeight_ = 1.0f;
};

// A prior pulling the pose towards the weighted mean of the last (up to 20) accepted poses,
// newer ones weighing more; a large jump forgets part of the history. Owned by the optimiser.
class PoseInertiaTerm : public DemeterInterface {
 public:
  static constexpr std::size_t kMaxHistory = 20;
  using PoseVector = std::array<float, 6>;  // translation, then rotation vector

  void addPose(const TooN::SE3<float>& pose);
  // Empties the history and zeroes its mean; the confidence stays.
  void resetHistory();

  bool evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                std::span<float> costs) override;
  // The inertia term is not scaled from its residuals: 0.
  float estimateScale(int32_t kernel, float factor, std::span<const float> costs) const override;
  float robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                     std::span<float> weights) const override;
  void prepare(const TooN::SE3<float>& pose, const TermSettings& settings) override;

  float confidence() const { return confidence_; }
  float weight() const { return weight_; }
  const std::vector<PoseVector>& history() const { return history_; }
  const PoseVector& historyMean() const { return mean_; }

 private:
  float weight_ = 0.0f;
  TooN::Matrix<3, 3, float> rotation_ = TooN::Identity;
  TooN::Vector<3, float> translation_ = TooN::Zeros;
  PoseVector mean_{};
  std::vector<PoseVector> history_;
  float confidence_ = 0.0f;
};

// Translation, then rotation vector (the rotation logarithm).
PoseInertiaTerm::PoseVector vectorFromPose(const TooN::SE3<float>& pose);
// Inverse of vectorFromPose: Rodrigues' rotation (first order for tiny angles), re-orthonormalised.
TooN::SE3<float> poseFromVector(const PoseInertiaTerm::PoseVector& vector);

}  // namespace velmar
