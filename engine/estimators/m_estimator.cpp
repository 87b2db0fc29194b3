/*
 * Refines a camera pose by repeating project, weigh, solve and update. iterate projects the points
 * with the current pose, computeStep turns their errors into a robust scale, weights and one pose
 * increment, and the updated pose feeds the next projection. The points carry the state between
 * these stages: their projection and Jacobian must be fresh before computeStep runs, and the
 * isInlier marks of its last run are in place when classifyInliers is called. The scale and weight
 * functions touch no member.
 */
#include "engine/estimators/m_estimator.h"

#include <TooN/Cholesky.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace velmar {

namespace {

constexpr double kHuberConstant = 1.345;
constexpr double kTukeyCauchyConstant = 4.6851;
// Turns a median absolute error into a standard deviation, assuming normally distributed errors.
constexpr double kMadToSigma = 1.4826;

// Loss kind used inside estimatePose: kinds other than Cauchy and Tukey act as Huber.
int effectiveLossKind(int kind) { return kind == 2 || kind == 3 ? kind : 1; }

// Level weights (1 / scale factor) of a point's level, or (1, 1) without level weighting.
std::array<float, 2> toWeights(const std::array<float, 2>& factors, bool levelWeighting) {
  if (!levelWeighting) return {1.0f, 1.0f};
  return {static_cast<float>(1.0 / static_cast<double>(factors[0])),
          static_cast<float>(1.0 / static_cast<double>(factors[1]))};
}

}  // namespace

MEstimator::MEstimator() {
  robust = true;
  robustLossKind = 3;
}

MEstimator::~MEstimator() = default;

bool MEstimator::estimatePose(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                              TooN::SE3<float>& pose, EstimationResult& result) {
  iterate(frame, points, pose, iterations);
  classifyInliers(frame, points, pose, result, true);
  // Switched back on once the work is done, so turning level weighting off lasts for one call of
  // estimatePose; iterate alone leaves the flag as it is.
  levelWeighting = true;
  return true;
}

void MEstimator::iterate(const KeyFrame& frame, const std::vector<TrackingPoint*>& points,
                         TooN::SE3<float>& pose, int count) {
  const CameraModel_<float>& camera = frame->cameraModel;
  for (int k = 0; k < count; ++k) {
    for (TrackingPoint* point : points) {
      if (!point->found) continue;
      if (point->project(pose, camera)) point->computePoseJacobian();
    }
    // A scale of 0 asks computeStep to estimate it from the data: with count 10, steps 0 to 5 do
    // so and steps 6 to 9 use the fixed value.
    const double squaredScale = k < kDataScaledIterations ? 0.0 : kFixedSquaredScale;
    const TooN::Vector<6, float> increment = computeStep(frame, points, squaredScale);
    pose = TooN::SE3<float>::exp(increment) * pose;
  }
}

TooN::Vector<6, float> MEstimator::computeStep(const KeyFrame& frame,
                                               const std::vector<TrackingPoint*>& points,
                                               double squaredScale) {
  const TooN::Vector<6, float> zero = TooN::Zeros;
  const int kind = effectiveLossKind(robustLossKind);
  squaredErrors_.clear();
  for (TrackingPoint* point : points) {
    if (!point->found || !point->isVisible) continue;
    const std::array<float, 2> weights =
        toWeights(levelScaleFactors(frame, point->sceneLevel), levelWeighting);
    point->covError[0] = weights[0] * (point->pixFound[0] - point->pixProjected[0]);
    point->covError[1] = weights[1] * (point->pixFound[1] - point->pixProjected[1]);
    const double ex = point->covError[0];
    const double ey = point->covError[1];
    point->normCovError = std::sqrt(ex * ex + ey * ey);
    squaredErrors_.push_back(ex * ex + ey * ey);
  }
  if (squaredScale == 0.0) {
    if (squaredErrors_.empty()) return zero;
    squaredScale = robustSquaredScale(squaredErrors_, kind);
  }
  // Written as a negation so that NaN is caught too. An infinite scale passes and gives each
  // finite error a weight of 1.
  if (!(squaredScale > 0.0)) return zero;  // 0 (a zero median) or not a number

  // The diagonal prior keeps the matrix positive definite even with one or two points, so the
  // Cholesky solve has an answer; it also pulls the increment towards zero.
  TooN::Matrix<6, 6, float> normal = TooN::Identity * kPriorWeight;
  TooN::Vector<6, float> rhs = TooN::Zeros;
  const auto add = [](float& sum, double term) {
    sum = static_cast<float>(static_cast<double>(sum) + term);
  };
  for (TrackingPoint* point : points) {
    if (!point->found || !point->isVisible) {
      point->isInlier = false;
      continue;
    }
    const float squaredError = point->covError * point->covError;
    const double weight = robustWeight(squaredError, squaredScale, kind);
    if (weight == 0.0) {
      point->isInlier = false;
      continue;
    }
    point->isInlier = true;
    const std::array<float, 2> weights =
        toWeights(levelScaleFactors(frame, point->sceneLevel), levelWeighting);
    const float w = static_cast<float>(weight);
    TooN::Vector<6, float> j0 = point->jacobian[0] * weights[0];
    TooN::Vector<6, float> j1 = point->jacobian[1] * weights[1];
    const TooN::Vector<6, float> wj0 = j0 * w;
    const TooN::Vector<6, float> wj1 = j1 * w;
    for (int r = 0; r < 6; ++r) {
      // The matrix is symmetric, so only its upper triangle is summed here; the loop after the
      // points mirrors it for the solver.
      for (int c = r; c < 6; ++c) {
        add(normal[r][c],
            static_cast<double>(wj0[r]) * j0[c] + static_cast<double>(wj1[r]) * j1[c]);
      }
      add(rhs[r], static_cast<double>(wj0[r]) * point->covError[0] +
                      static_cast<double>(wj1[r]) * point->covError[1]);
    }
  }
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < r; ++c) normal[r][c] = normal[c][r];
  }
  const TooN::Cholesky<6, float> cholesky(normal);
  return cholesky.backsub(rhs);
}

double MEstimator::robustSquaredScale(std::vector<double>& values, int kind) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  double tuning = 0.0;
  switch (kind) {
    case 1:
      tuning = kHuberConstant;
      break;
    case 2:
    case 3:
      tuning = kTukeyCauchyConstant;
      break;
    // computeStep never gets here, as effectiveLossKind maps its kinds to 1, 2 or 3.
    default: {
      double sum = 0.0;
      for (double value : values) sum += value;
      return sum / static_cast<double>(n);
    }
  }
  std::sort(values.begin(), values.end());
  const double median = values[n / 2];
  // Small-sample correction over an unsigned count, as the scale has always been computed.
  const uint64_t dof = static_cast<uint64_t>(2 * n) - 6u;
  // For n = 10 the correction is 1 + 5 / 14, about 1.357; with a median of 1 and the Tukey
  // constant the scale is about 9.43 and its square about 88.9.
  const double correction = 1.0 + 5.0 / static_cast<double>(dof);
  const double scale = std::sqrt(median) * correction * kMadToSigma * tuning;
  return scale * scale;
}

double MEstimator::robustWeight(double r2, double s2, int kind) {
  // An exact fit keeps full weight, also against a zero scale (where the formulas give 0/0).
  if (r2 == 0.0) return 1.0;
  switch (kind) {
    case 1:
      return s2 > r2 ? 1.0 : std::sqrt(s2 / r2);
    case 2:
      return 1.0 / (r2 / s2 + 1.0);
    case 3: {
      // Tested before the formula because the parabola rises again beyond the scale: r2 = 3 * s2
      // would give t = -2 and a weight of 4.
      if (r2 > s2) return 0.0;
      const double t = 1.0 - r2 / s2;
      return t * t;
    }
    default:
      return 1.0;
  }
}

}  // namespace velmar
