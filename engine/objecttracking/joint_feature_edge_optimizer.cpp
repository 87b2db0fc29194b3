/*
 * Refines a pose by minimising the summed robust costs of a feature term, an edge term and an
 * optional inertia term with damped Gauss-Newton steps under a trust region. Each trial pose is
 * evaluated into candidate buffers; an accepted trial swaps them with the current buffers, from
 * which the next normal equations are built. For each term the order is prepare, resize, evaluate,
 * then robustWeight, because scales come from the costs and the normal equations need the weights.
 * initialize must run before optimize, which otherwise returns false. The caller's pose is written
 * only on success, while the counters, costs and scales also describe failed runs.
 */
#include "engine/objecttracking/joint_feature_edge_optimizer.h"

#include <TooN/Cholesky.h>
#include <TooN/so3.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/foundation/logging/logging.h"
#include "engine/solvers/robust_loss.h"

namespace velmar {
namespace {

// Multiplied by the inertia term's confidence to give its weight, so a confidence of 0.5 yields
// 25000.
constexpr float kInertiaWeightPerConfidence = 50000.0f;
constexpr float kInertiaLossParameter = 0.0225f;  // Tukey b: the prior fades beyond 0.15
constexpr float kEdgeInlierAngleDegrees = 6.0f;
constexpr int32_t kGridMinCellSize = 40;
constexpr int32_t kGridCells = 5;
constexpr float kGridMaxWeakCellFraction = 0.2f;
// Relative cost change below which an accepted step ends the loop: going from 100 to 99.995 is
// 5e-5 and stops.
constexpr float kStopRelativeChange = 1e-4f;
// The count must exceed this, so 17 points qualify and 16 do not.
constexpr int32_t kScaleEstimateMinPoints = 16;

float norm(const PoseInertiaTerm::PoseVector& v) {
  float sum = 0.0f;
  for (float value : v) sum += value * value;
  return std::sqrt(sum);
}

// Building the SO3 from a plain matrix makes TooN orthonormalise it again, which removes rounding
// drift gathered over repeated pose products. The translation is passed through as it is.
JointFeatureEdgeOptimizer::Pose orthonormalised(const JointFeatureEdgeOptimizer::Pose& pose) {
  return JointFeatureEdgeOptimizer::Pose(TooN::SO3<float>(pose.get_rotation().get_matrix()),
                                         pose.get_translation());
}

// Jacobians are stored row by row with six columns, so i % 6 is the column: element 8 lies in row
// 1, column 2 and is multiplied by d[2].
void scaleColumns(std::vector<float>& jacobians, const std::array<float, 6>& d) {
  for (std::size_t i = 0; i < jacobians.size(); ++i) jacobians[i] *= d[i % 6];
}

}  // namespace

// Costs and directions are kept per point, residuals and weights per residual, and Jacobians take
// six floats per residual. Ten edge points with 3 residuals each need 30 residuals, 30 weights,
// 180 Jacobian entries and 10 costs.
void JointFeatureEdgeOptimizer::Buffers::resize(std::size_t points, std::size_t residualsPerPoint) {
  residuals.resize(points * residualsPerPoint);
  costs.resize(points);
  weights.resize(points * residualsPerPoint);
  jacobians.resize(points * residualsPerPoint * 6);
  directions.resize(points);
}

JointFeatureEdgeOptimizer::JointFeatureEdgeOptimizer() {
  LMFunctions<float>::Settings& settings = trustRegion_.settings;
  settings.parameterTolerance = 1e-8f;
  settings.functionTolerance = 1e-6f;
  settings.maxRadius = 1e15f;
  settings.minRadius = 1e-15f;
  settings.minRelativeDecrease = 0.001f;
  settings.minCostChange = 1e-6f;
  settings.minStepNorm = 1e-6f;
  settings.scaleRadiusByGain = true;
  settings.acceptByGainRatio = true;
  settings.nonMonotonicSteps = true;
  settings.maxNonMonotonicSteps = 0;
  settings.maxInvalidSteps = 5;
  // The inertia term counts as one point with six residuals, so its buffers keep this size and are
  // not resized per run.
  inertiaCurrent_.resize(1, 6);
  inertiaCandidate_.resize(1, 6);
}

// Sizes the buffers for all the given points; optimize shrinks them to the active ones once the
// terms are prepared. The terms receive the pose currently held in pose_, not one from the caller.
void JointFeatureEdgeOptimizer::setInput(
    const std::vector<std::shared_ptr<SDTrackingPoint>>& featurePoints,
    const std::vector<EdgePyramidLevel>* imagePyramid,
    const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edgePoints,
    const CameraModel_<float>& camera) {
  featureTerm_.setPoints(featurePoints);
  edgeTerm_.setPoints(imagePyramid, edgePoints);
  featureTerm_.setCameraAndPose(camera, pose_);
  edgeTerm_.setCameraAndPose(camera, pose_);
  resizeFeatureBuffers(featurePoints.size());
  resizeEdgeBuffers(edgePoints.size());
}

// Clears the inertia history, so poses for the inertia term have to be added again after this
// call. Setting ready is what lets optimize run.
void JointFeatureEdgeOptimizer::initialize(const CameraModel_<float>& camera, const Pose& pose) {
  pose_ = orthonormalised(pose);
  featureTerm_.setCameraAndPose(camera, pose_);
  edgeTerm_.setCameraAndPose(camera, pose_);
  inertiaTerm_.resetHistory();
  ready = true;
}

void JointFeatureEdgeOptimizer::addPoseToHistory(const Pose& pose) { inertiaTerm_.addPose(pose); }

void JointFeatureEdgeOptimizer::resizeFeatureBuffers(std::size_t points) {
  featureCurrent_.resize(points, 2);
  featureCandidate_.resize(points, 2);
}

void JointFeatureEdgeOptimizer::resizeEdgeBuffers(std::size_t points) {
  edgeCurrent_.resize(points, 3);
  edgeCandidate_.resize(points, 3);
}

void JointFeatureEdgeOptimizer::evaluate(DemeterInterface& term, Buffers& buffers) {
  if (&term == &edgeTerm_) {
    edgeTerm_.evaluateWithDirections(buffers.residuals, buffers.jacobians, buffers.costs,
                                     buffers.directions);
  } else {
    term.evaluate(buffers.residuals, buffers.jacobians, buffers.costs);
  }
}

// Either anneals both scales by the number of accepted steps or estimates one shared scale from
// the current costs. The estimating path needs featureCurrent_ and edgeCurrent_ to be evaluated
// already, and takes their cost counts as the point counts.
JointFeatureEdgeOptimizer::Scales JointFeatureEdgeOptimizer::selectScales(
    const JointOptimizerSettings& settings) const {
  Scales scales;
  if (settings.annealScales) {
    // No annealing steps: the end scales from the first step.
    const float t = settings.annealingSteps <= 0
                        ? 1.0f
                        : std::min(1.0f, static_cast<float>(acceptedSteps) /
                                             static_cast<float>(settings.annealingSteps));
    // Linear fall from start to end: with start 8, end 2 and 4 steps, one accepted step gives t =
    // 0.25 and a scale of 6.5. The max also means that a start below the end yields the end scale
    // at once.
    scales.feature = std::max(
        settings.featureScaleEnd,
        settings.featureScaleStart - t * (settings.featureScaleStart - settings.featureScaleEnd));
    scales.edge =
        std::max(settings.edgeScaleEnd,
                 settings.edgeScaleStart - t * (settings.edgeScaleStart - settings.edgeScaleEnd));
    return scales;
  }
  const std::size_t featureCount = featureCurrent_.costs.size();
  const std::size_t edgeCount = edgeCurrent_.costs.size();
  // Kept as lambdas so that a term's estimate is computed only in a branch that uses it.
  const auto featureEstimate = [&] {
    return featureTerm_.estimateScale(settings.featureKernel, settings.featureScaleFactor,
                                      featureCurrent_.costs);
  };
  const auto edgeEstimate = [&] {
    return edgeTerm_.estimateScale(settings.edgeKernel, settings.edgeScaleFactor,
                                   edgeCurrent_.costs);
  };
  float scale = 1.0f;
  // With enough points in both terms the stricter, smaller estimate serves both. Otherwise the
  // term with more points decides: 200 features against 10 edges use the feature estimate, while a
  // tie such as 12 and 12 goes to the edges.
  if (featureCount > kScaleEstimateMinPoints && edgeCount > kScaleEstimateMinPoints) {
    scale = std::min(featureEstimate(), edgeEstimate());
  } else if (featureCount > edgeCount) {
    scale = featureEstimate();
  } else {
    scale = edgeEstimate();
  }
  scales.feature = scale;
  scales.edge = scale;
  return scales;
}

// Derives a factor per pose parameter from the diagonal of the weighted normal matrix, so
// parameters of very different magnitude become comparable. The weights must be filled and the
// Jacobians still unscaled. A diagonal of 9 gives 1 / (1 + 3) = 0.25, which turns it into 0.5625;
// the added 1 avoids a division by zero for an empty column.
std::array<float, 6> JointFeatureEdgeOptimizer::computeJacobiScaling(bool withInertia) const {
  std::array<float, 6> diagonal{};
  const auto add = [&](const Buffers& buffers) {
    for (std::size_t row = 0; row < buffers.weights.size(); ++row) {
      const float w = buffers.weights[row];
      const float* jacobian = buffers.jacobians.data() + 6 * row;
      for (std::size_t k = 0; k < 6; ++k) diagonal[k] += w * jacobian[k] * jacobian[k];
    }
  };
  add(featureCurrent_);
  add(edgeCurrent_);
  if (withInertia) add(inertiaCurrent_);
  std::array<float, 6> d{};
  for (std::size_t k = 0; k < 6; ++k) d[k] = 1.0f / (1.0f + std::sqrt(diagonal[k]));
  return d;
}

// Sums J^T W J into a and J^T W r into g. Only the upper triangle of a is filled, so callers must
// mirror it before using the full matrix.
void JointFeatureEdgeOptimizer::accumulateNormalEquations(bool withInertia,
                                                          TooN::Matrix<6, 6, float>& a,
                                                          TooN::Vector<6, float>& g) const {
  a = TooN::Zeros;
  g = TooN::Zeros;
  const auto add = [&](const Buffers& buffers) {
    for (std::size_t row = 0; row < buffers.weights.size(); ++row) {
      const float w = buffers.weights[row];
      // Besides saving work, this keeps a non-finite residual with zero weight out of the sums, as
      // 0 times infinity would be NaN.
      if (w == 0.0f) continue;
      const float* jacobian = buffers.jacobians.data() + 6 * row;
      const float wr = w * buffers.residuals[row];
      for (int i = 0; i < 6; ++i) {
        g[i] += wr * jacobian[i];
        const float wj = w * jacobian[i];
        for (int j = i; j < 6; ++j) a[i][j] += wj * jacobian[j];
      }
    }
  };
  add(featureCurrent_);
  add(edgeCurrent_);
  if (withInertia) add(inertiaCurrent_);
}

// Solves (a + D) * step = g, where D is the clamped diagonal of a divided by the radius. A smaller
// radius means more damping and a shorter step: an entry of 0.5 grows by 0.005 at radius 100 and
// by 0.5 at radius 1.
TooN::Vector<6, float> JointFeatureEdgeOptimizer::solveDamped(const TooN::Matrix<6, 6, float>& a,
                                                              const TooN::Vector<6, float>& g,
                                                              float radius) const {
  TooN::Matrix<6, 6, float> damped = a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < i; ++j) damped[i][j] = damped[j][i];
    // The lower clamp keeps some damping on a parameter that no residual constrains, whose
    // diagonal would otherwise stay zero and make the matrix singular.
    damped[i][i] += std::clamp(a[i][i], 1e-6f, 1e16f) / radius;
  }
  const TooN::Cholesky<6, float> cholesky(damped);
  return cholesky.backsub(g);
}

// Judges the pose from the current buffers, so these must hold the accepted evaluation. Inliers
// are counted against the end scales, whatever scales the last step used. It also sets inliers
// and, with more than 8 given edge points, averageEdgeInlierCost.
bool JointFeatureEdgeOptimizer::validate(const JointOptimizerSettings& settings, const Pose& pose) {
  const int32_t featureInliers =
      featureTerm_.computeInliers(featureCurrent_.costs, settings.featureScaleEnd);
  const int32_t edgeInliers =
      edgeTerm_.computeInliers(edgeCurrent_.residuals, edgeCurrent_.directions,
                               settings.edgeScaleEnd, kEdgeInlierAngleDegrees);
  inliers = featureInliers + edgeInliers;
  bool valid = inliers >= settings.minPoints;
  const std::size_t given = edgeTerm_.givenPoints().size();
  if (given > 8) {
    // Without edge inliers there is no average (0 rather than 0 / 0); the pose fails.
    averageEdgeInlierCost =
        edgeInliers > 0 ? edgeTerm_.inlierCostSum() / static_cast<float>(edgeInliers) : 0.0f;
    // The ratio is taken over the given edge points, not the active ones, so points that were
    // dropped along the way lower it.
    const float ratio = static_cast<float>(edgeInliers) / static_cast<float>(given);
    // The cost limit is the squared end scale times the factor: a scale of 2 and a factor of 0.5
    // require an average below 2.
    valid = valid && edgeInliers > 0 &&
            averageEdgeInlierCost <
                settings.edgeScaleEnd * settings.inlierCostFactor * settings.edgeScaleEnd &&
            ratio > settings.minInlierRatio;
    if (settings.checkInlierGrid) {
      int32_t cells = 0;
      int32_t weakCells = 0;
      for (float cellRatio : edgeTerm_.inlierRatioGrid(kGridMinCellSize, kGridCells)) {
        // A ratio of -1 marks a cell that is left out of the statistics, so it counts neither as
        // weak nor towards the total.
        if (cellRatio == -1.0f) continue;
        ++cells;
        if (cellRatio <= settings.minInlierRatio) ++weakCells;
      }
      // Rejects a pose whose inliers are unevenly spread even if the overall ratio passes. Of 10
      // counted cells, 2 weak ones are allowed and 3 fail; with no counted cell the pose fails as
      // well.
      valid = valid && cells > 0 &&
              static_cast<float>(weakCells) / static_cast<float>(cells) <= kGridMaxWeakCellFraction;
    }
  }
  // A limit of zero or less turns this test off. In TooN the first three entries of ln() are the
  // translational part of the logarithm, and their length is what gets compared.
  if (settings.maxObjectDistance > 0.0f) {
    const TooN::Vector<6, float> logarithm = pose.ln();
    const float distance = std::sqrt(logarithm.slice<0, 3>() * logarithm.slice<0, 3>());
    valid = valid && distance <= settings.maxObjectDistance;
  }
  return valid;
}

// Returns false without touching the caller's pose if it is not initialised, has too few active
// points or fails the final check. The results are reset first, so an early exit does not leave
// values of a previous run.
bool JointFeatureEdgeOptimizer::optimize(Pose& pose, const JointOptimizerSettings& settings) {
  if (!ready) return false;
  trustRegion_.reset();
  iterations = 0;
  acceptedSteps = 0;
  inliers = 0;
  initialCost = finalCost = 0.0f;
  initialFeatureScale = finalFeatureScale = 0.0f;
  initialEdgeScale = finalEdgeScale = 0.0f;
  averageEdgeInlierCost = 0.0f;
  if (settings.forceDecoratedLog) logOptions.fetch_or(LogOption::Decorated);

  if (settings.usePoseArgument) pose_ = orthonormalised(pose);
  const bool withInertia = settings.useInertia && inertiaTerm_.confidence() > 0.0f;
  float radius = settings.initialRadius;
  Pose accepted = pose_;
  float acceptedNorm = norm(vectorFromPose(accepted));

  TermSettings featureSettings;
  featureSettings.lowLevelsOnly = settings.featureLowLevelsOnly;
  featureSettings.rebuild = true;
  TermSettings edgeSettings;
  // Zero still enables the search for the first evaluation and the first trial; a negative step
  // count disables it from the start.
  edgeSettings.search = settings.edgeSearchSteps >= 0;
  edgeSettings.searchLevel = settings.edgeSearchLevel;
  edgeSettings.searchRange = settings.edgeSearchRange;
  edgeSettings.directionWeight = settings.edgeDirectionWeight;
  edgeSettings.maxOffset = settings.edgeMaxOffset;
  edgeSettings.termWeight = settings.edgeTermWeight;
  TermSettings inertiaSettings;
  inertiaSettings.inertiaWeight = kInertiaWeightPerConfidence * inertiaTerm_.confidence();

  featureTerm_.prepare(accepted, featureSettings);
  edgeTerm_.prepare(accepted, edgeSettings);
  if (withInertia) inertiaTerm_.prepare(accepted, inertiaSettings);
  // Only the first prepare asks for a rebuild. The feature buffers are not resized inside the
  // loop, so the number of active feature points has to stay fixed there.
  featureSettings.rebuild = false;
  // Must follow prepare, which determines the active points, and precede evaluate. The sizes also
  // matter to selectScales, which reads its counts from them.
  resizeFeatureBuffers(featureTerm_.activePoints().size());
  resizeEdgeBuffers(edgeTerm_.activePoints().size());
  evaluate(featureTerm_, featureCurrent_);
  evaluate(edgeTerm_, edgeCurrent_);
  if (withInertia) evaluate(inertiaTerm_, inertiaCurrent_);

  const std::size_t activePoints =
      featureTerm_.activePoints().size() + edgeTerm_.activePoints().size();
  if (static_cast<int64_t>(activePoints) < settings.minPoints) return false;

  Scales scales = selectScales(settings);
  initialFeatureScale = finalFeatureScale = scales.feature;
  initialEdgeScale = finalEdgeScale = scales.edge;
  // The kernel parameter is the squared scale. The call also fills the weights that the Jacobi
  // scaling and the normal equations read.
  float featureCost =
      featureTerm_.robustWeight(settings.featureKernel, featureCurrent_.residuals,
                                scales.feature * scales.feature, featureCurrent_.weights);
  float edgeCost = edgeTerm_.robustWeight(settings.edgeKernel, edgeCurrent_.residuals,
                                          scales.edge * scales.edge, edgeCurrent_.weights);
  float inertiaCost =
      withInertia ? inertiaTerm_.robustWeight(kLossTukey, inertiaCurrent_.residuals,
                                              kInertiaLossParameter, inertiaCurrent_.weights)
                  : 0.0f;
  float totalCost = featureCost + edgeCost + inertiaCost;
  initialCost = finalCost = totalCost;
  trustRegion_.currentCost = trustRegion_.referenceCost = totalCost;
  trustRegion_.minimumCost = trustRegion_.candidateCost = totalCost;

  // Computed once and kept for the whole run. Each accepted candidate's Jacobians are scaled by
  // the same factors, so the radius keeps its meaning from step to step.
  std::array<float, 6> scaling{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  if (settings.jacobiScaling) {
    scaling = computeJacobiScaling(withInertia);
    scaleColumns(featureCurrent_.jacobians, scaling);
    scaleColumns(edgeCurrent_.jacobians, scaling);
    if (withInertia) scaleColumns(inertiaCurrent_.jacobians, scaling);
  }

  bool stop = false;
  int32_t rejectedSteps = 0;
  TooN::Matrix<6, 6, float> normal;
  TooN::Vector<6, float> gradient;
  while (!stop && iterations < settings.maxIterations) {
    accumulateNormalEquations(withInertia, normal, gradient);
    TooN::Vector<6, float> step = solveDamped(normal, gradient, radius);
    bool finite = true;
    for (int k = 0; k < 6; ++k) finite = finite && !std::isnan(step[k]);
    // The step is not applied, so the last accepted pose stands and is still checked below.
    if (!finite) break;

    // accumulateNormalEquations left the lower triangle at zero, and solveDamped mirrored only its
    // own copy.
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < i; ++j) normal[i][j] = normal[j][i];
    }
    // Predicted cost decrease g·s - 0.5 * s·A·s, using the undamped matrix. With one parameter, A
    // = 2, g = 4 and radius 1, the damped step is 4 / 4 = 1 and the prediction is (4 - 1) * 1 = 3.
    double decrease = 0.0;
    for (int k = 0; k < 6; ++k) {
      double product = 0.0;
      for (int j = 0; j < 6; ++j) product += static_cast<double>(normal[k][j]) * step[j];
      decrease += (gradient[k] - 0.5 * product) * step[k];
    }
    const auto modelDecrease = static_cast<float>(decrease);
    // Written as a negation so that NaN also counts as invalid. Such a step is not evaluated; the
    // radius is changed and the solve repeated, until maxInvalidSteps of them in a row end the
    // loop.
    if (!(modelDecrease > 0.0f)) {
      ++trustRegion_.invalidStepCount;
      if (trustRegion_.invalidStepCount >= trustRegion_.settings.maxInvalidSteps) break;
      radius = trustRegion_.rejectedRadius(radius);
      ++iterations;
      continue;
    }
    trustRegion_.invalidStepCount = 0;
    if (settings.forceDecoratedLog) logOptions.fetch_or(LogOption::Decorated);

    // The solve ran in scaled parameters, so each component is multiplied by its factor to get
    // back to pose units. The stopping tests use the norm of this vector, not of the raw step.
    PoseVector applied{};
    for (std::size_t k = 0; k < 6; ++k) {
      applied[k] = step[static_cast<int>(k)] * (settings.jacobiScaling ? scaling[k] : 1.0f);
    }
    const float stepNorm = norm(applied);
    // The increment is multiplied from the left onto the accepted pose, not onto an earlier
    // rejected trial.
    const Pose trial = poseFromVector(applied) * accepted;
    pose_ = trial;

    featureTerm_.prepare(trial, featureSettings);
    edgeTerm_.prepare(trial, edgeSettings);
    if (withInertia) inertiaTerm_.prepare(trial, inertiaSettings);
    resizeEdgeBuffers(edgeTerm_.activePoints().size());
    evaluate(featureTerm_, featureCandidate_);
    evaluate(edgeTerm_, edgeCandidate_);
    if (withInertia) evaluate(inertiaTerm_, inertiaCandidate_);
    // Candidate costs use the same scales as the current total; otherwise the two could not be
    // compared.
    const float candidateFeatureCost =
        featureTerm_.robustWeight(settings.featureKernel, featureCandidate_.residuals,
                                  scales.feature * scales.feature, featureCandidate_.weights);
    const float candidateEdgeCost =
        edgeTerm_.robustWeight(settings.edgeKernel, edgeCandidate_.residuals,
                               scales.edge * scales.edge, edgeCandidate_.weights);
    const float candidateInertiaCost =
        withInertia ? inertiaTerm_.robustWeight(kLossTukey, inertiaCandidate_.residuals,
                                                kInertiaLossParameter, inertiaCandidate_.weights)
                    : 0.0f;
    const float candidateCost = candidateFeatureCost + candidateEdgeCost + candidateInertiaCost;

    const float quality = trustRegion_.gainRatio(candidateCost, modelDecrease);
    const float costBefore = totalCost;
    const float relativeChange = (totalCost - candidateCost) / totalCost;
    // While annealing, the convergence tests are held back, because a small change at one scale
    // does not mean convergence at the next.
    const bool annealing = settings.annealScales && iterations <= settings.annealingSteps;
    if (quality > trustRegion_.settings.minRelativeDecrease) {
      trustRegion_.currentCost = candidateCost;
      radius = trustRegion_.acceptedRadius(quality, radius);
      trustRegion_.stepAccepted(candidateCost, modelDecrease);
      rejectedSteps = 0;
      accepted = trial;
      acceptedNorm = norm(vectorFromPose(accepted));
      ++acceptedSteps;
      finalCost = candidateCost;
      // Stored before new scales are chosen, so finalCost and the final scales belong to the same
      // evaluation.
      finalFeatureScale = scales.feature;
      finalEdgeScale = scales.edge;
      // Evaluation yields unscaled Jacobians, so they are scaled before the swap to match what the
      // next solve expects in the current buffers.
      if (settings.jacobiScaling) {
        scaleColumns(featureCandidate_.jacobians, scaling);
        scaleColumns(edgeCandidate_.jacobians, scaling);
        if (withInertia) scaleColumns(inertiaCandidate_.jacobians, scaling);
      }
      // Swapping avoids copying. The old values that land in the candidate buffers are overwritten
      // by the next trial.
      std::swap(featureCurrent_, featureCandidate_);
      std::swap(edgeCurrent_, edgeCandidate_);
      std::swap(inertiaCurrent_, inertiaCandidate_);
      featureCost = candidateFeatureCost;
      edgeCost = candidateEdgeCost;
      inertiaCost = candidateInertiaCost;
      totalCost = candidateCost;
      if (!annealing && std::fabs(relativeChange) < kStopRelativeChange) stop = true;
      if (!stop) {
        const Scales next = selectScales(settings);
        // With a value of 3, the search stays on after the first and second accepted steps and
        // goes off after the third. A rejection also switches it off until another step is
        // accepted and this line runs again.
        edgeSettings.search = acceptedSteps < settings.edgeSearchSteps;
        // A term whose scale is unchanged keeps the candidate's weights and cost.
        if (next.feature != scales.feature) {
          featureCost =
              featureTerm_.robustWeight(settings.featureKernel, featureCurrent_.residuals,
                                        next.feature * next.feature, featureCurrent_.weights);
        }
        if (next.edge != scales.edge) {
          edgeCost = edgeTerm_.robustWeight(settings.edgeKernel, edgeCurrent_.residuals,
                                            next.edge * next.edge, edgeCurrent_.weights);
        }
        scales = next;
        // The total is now expressed in the new scales, which the next candidate will use too.
        totalCost = featureCost + edgeCost + inertiaCost;
      }
    } else {
      edgeSettings.search = false;
      radius = trustRegion_.rejectedRadius(radius);
      pose_ = accepted;
      // Counts rejections in a row, since an accepted step sets it back to zero.
      ++rejectedSteps;
      if (rejectedSteps >= settings.maxRejectedSteps) stop = true;
    }
    if (!annealing) {
      const float change = std::fabs(costBefore - candidateCost);
      // These tests also run after a rejected step. With the constructor's tolerances, the
      // relative step test adds to the absolute one only for pose norms above about 100, and the
      // relative cost test only for final costs above 1.
      if (radius <= trustRegion_.settings.minRadius ||
          change < trustRegion_.settings.minCostChange ||
          stepNorm < trustRegion_.settings.minStepNorm ||
          stepNorm <= (acceptedNorm + trustRegion_.settings.parameterTolerance) *
                          trustRegion_.settings.parameterTolerance ||
          change <= finalCost * trustRegion_.settings.functionTolerance) {
        stop = true;
      }
    }
    ++iterations;
  }
  pose_ = accepted;

  bool result = false;
  if (settings.checkValidity) {
    // The run used a restricted feature set, so the features are prepared and evaluated anew at
    // the accepted pose before inliers are counted. The edge buffers are kept as they are.
    if (settings.featureLowLevelsOnly) {
      TermSettings allLevels;
      allLevels.rebuild = true;
      featureTerm_.prepare(accepted, allLevels);
      resizeFeatureBuffers(featureTerm_.activePoints().size());
      evaluate(featureTerm_, featureCurrent_);
    }
    result = validate(settings, accepted);
  } else {
    // Without validation, success means a strictly lower cost. If no step was accepted both costs
    // are equal and the result is false.
    result = initialCost > finalCost;
  }
  if (result) pose = orthonormalised(accepted);
  return result;
}

}  // namespace velmar
