#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/objecttracking/edge_pyramid.h"
#include "engine/objecttracking/optimizer_terms.h"
#include "engine/solvers/lm_functions.h"

namespace velmar {

// The settings of one optimiser run, filled by the hybrid tracker.
struct JointOptimizerSettings {
  int32_t featureKernel = 3;  // robust kernel codes of evaluateRobustLoss
  float featureScaleFactor = 1.0f;
  float featureScaleStart = 1.0f;
  float featureScaleEnd = 1.0f;  // also the feature inlier bound of the validity test
  bool featureLowLevelsOnly = false;
  int32_t edgeKernel = 3;
  float edgeScaleFactor = 1.0f;
  float edgeScaleStart = 1.0f;
  float edgeScaleEnd = 1.0f;  // also the edge inlier distance of the validity test
  float edgeDirectionWeight = 0.0f;
  float edgeSearchRange = 30.0f;
  float edgeMaxOffset = 0.0f;  // sliding length along an image edge, search-level pixels
  float edgeTermWeight = 0.0f;
  int32_t edgeSearchLevel = 0;
  // >= 0: search at the start and first trial pose, and at the trial after the k-th accepted
  // step while k is below this; < 0: never.
  int32_t edgeSearchSteps = 0;
  int32_t maxIterations = 20;
  int32_t annealingSteps = 6;
  bool jacobiScaling = true;
  bool usePoseArgument = true;
  bool annealScales = false;  // else the scales are estimated from the residuals
  bool checkValidity = true;
  bool useInertia = false;
  float initialRadius = 10000.0f;
  int32_t maxRejectedSteps = 0;
  int32_t minPoints = 16;
  float minInlierRatio = 0.5f;
  float inlierCostFactor = 0.25f;
  bool checkInlierGrid = false;
  float maxObjectDistance = -1.0f;  // <= 0: no distance test
  bool forceDecoratedLog = false;
};

// Refines the pose (camera from object) of a tracked object in one frame from map feature
// points and model edge points together, with an optional prior towards recent poses: a
// trust-region Levenberg-Marquardt over a left pose increment (fixed 6 x 6 normal equations),
// robust scales annealed or estimated from the residuals, and a validity test at the end.
// Owned by one tracker and used on its thread.
class JointFeatureEdgeOptimizer {
 public:
  using Pose = TooN::SE3<float>;
  using PoseVector = PoseInertiaTerm::PoseVector;

  JointFeatureEdgeOptimizer();
  virtual ~JointFeatureEdgeOptimizer() = default;

  // The frame's points (shared with the tracker; the pyramid is not owned and must outlive
  // the frame's runs) and camera.
  void setInput(const std::vector<std::shared_ptr<SDTrackingPoint>>& featurePoints,
                const std::vector<EdgePyramidLevel>* imagePyramid,
                const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edgePoints,
                const CameraModel_<float>& camera);
  // Starts from the pose and clears the pose history; makes the optimiser ready.
  void initialize(const CameraModel_<float>& camera, const Pose& pose);
  // One run. True when the result is accepted; only then is `pose` overwritten.
  bool optimize(Pose& pose, const JointOptimizerSettings& settings);
  void addPoseToHistory(const Pose& pose);

  const Pose& estimate() const { return pose_; }
  const FeaturePointTerms& featureTerm() const { return featureTerm_; }
  const EdgeTerms& edgeTerm() const { return edgeTerm_; }
  const PoseInertiaTerm& inertiaTerm() const { return inertiaTerm_; }
  const LMFunctions<float>& trustRegion() const { return trustRegion_; }

  bool ready = false;
  int32_t iterations = 0;
  int32_t acceptedSteps = 0;
  int32_t inliers = 0;
  float initialCost = 0.0f;
  float finalCost = 0.0f;
  float initialFeatureScale = 0.0f;
  float finalFeatureScale = 0.0f;
  float initialEdgeScale = 0.0f;
  float finalEdgeScale = 0.0f;
  float averageEdgeInlierCost = 0.0f;

  // Evaluation buffers of one term: per residual a value, a weight and a Jacobian row of
  // six floats; per point a cost (and, for edges, the unweighted direction residual).
  struct Buffers {
    std::vector<float> residuals;
    std::vector<float> costs;
    std::vector<float> weights;
    std::vector<float> jacobians;
    std::vector<float> directions;
    void resize(std::size_t points, std::size_t residualsPerPoint);
  };

 private:
  struct Scales {
    float feature = 1.0f;
    float edge = 1.0f;
  };

  void resizeFeatureBuffers(std::size_t points);
  void resizeEdgeBuffers(std::size_t points);
  Scales selectScales(const JointOptimizerSettings& settings) const;
  bool validate(const JointOptimizerSettings& settings, const Pose& pose);
  // Column scaling d_k = 1 / (1 + sqrt(M_kk)) of the current weighted Jacobians.
  std::array<float, 6> computeJacobiScaling(bool withInertia) const;
  void accumulateNormalEquations(bool withInertia, TooN::Matrix<6, 6, float>& a,
                                 TooN::Vector<6, float>& g) const;
  TooN::Vector<6, float> solveDamped(const TooN::Matrix<6, 6, float>& a,
                                     const TooN::Vector<6, float>& g, float radius) const;
  void evaluate(DemeterInterface& term, Buffers& buffers);

  Pose pose_;
  FeaturePointTerms featureTerm_;
  PoseInertiaTerm inertiaTerm_;
  EdgeTerms edgeTerm_;
  LMFunctions<float> trustRegion_;
  Buffers featureCurrent_, featureCandidate_;
  Buffers edgeCurrent_, edgeCandidate_;
  Buffers inertiaCurrent_, inertiaCandidate_;
};

}  // namespace velmar
