/*
 * Estimates a camera pose from paired 3D and 2D points by random sampling. The constructor pairs
 * the points and sets default parameters, which setParameters can replace before run. In run, a
 * small sample goes to the EPnP solver, the pose is turned into pixel residuals for all pairs, and
 * an AcRansac scorer decides whether it becomes the new best; refine then solves again from that
 * pose's inliers. The solver and the residual buffer are shared by these steps, so correspondences
 * are cleared before each new set is added. computePoseFromAll skips the sampling and solves once
 * from all pairs.
 */
#include "engine/estimators/pnp_ransac_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/foundation/compute/random_engine.h"

namespace velmar {
namespace {

// Iterations that draw a clean sample with probability `confidence` at inlier ratio w, with the
// exponent 3 whatever the sample size; maximumIterations when the formula has no finite value.
int ransacIterationCount(float confidence, float inlierRatio, int maximumIterations) {
  // With confidence 0.99 and ratio 0.4 the cube is 0.064, and log(0.01) / log(0.936) is about
  // 69.6, giving 70 iterations. Ratio 0 divides by log(1) = 0 and takes the maximum; ratio 1 gives
  // 0, which the caller raises to 1.
  const float ratioCubed = inlierRatio * inlierRatio * inlierRatio;
  const float count = std::ceil(std::log(1.0f - confidence) / std::log(1.0f - ratioCubed));
  // The range check has to precede the cast, since converting a float beyond the int range is
  // undefined.
  if (!std::isfinite(count) || count >= static_cast<float>(std::numeric_limits<int>::max())) {
    return maximumIterations;
  }
  return static_cast<int>(count);
}

}  // namespace

PnpRansacEstimator::PnpRansacEstimator(const Eigen::Matrix3f& cameraMatrix,
                                       const std::vector<Eigen::Vector3f>& worldPoints,
                                       const std::vector<Eigen::Vector2f>& imagePoints,
                                       const std::vector<float>& weights)
    : imagePoints_(imagePoints),
      worldPoints_(worldPoints),
      count_(std::min(worldPoints.size(), imagePoints.size())),
      fu_(cameraMatrix(0, 0)),
      fv_(cameraMatrix(1, 1)),
      uc_(cameraMatrix(0, 2)),
      vc_(cameraMatrix(1, 2)) {
  solver_.setIntrinsics(uc_, vc_, fu_, fv_);
  indexPool_.resize(count_);
  std::iota(indexPool_.begin(), indexPool_.end(), std::size_t{0});
  // Pairs without a given weight keep 1, and surplus weights are dropped.
  weights_.assign(count_, 1.0f);
  std::copy_n(weights.begin(), std::min(weights.size(), count_), weights_.begin());
  // Has to come last: it reads count_ and the size and values of weights_.
  setParameters(0.99f, 8, 300, 4, 0.4f, 5.991f, false, false);
}

// Derives the inlier minimum and the iteration count from the number of pairs. With the defaults
// and 10 pairs, the minimum is max(8, 4) = 8, above the 4 expected from ratio 0.4; the ratio then
// rises to 8 / 10 and the formula gives 7 iterations. With 100 pairs the minimum is 40 and the
// count 70.
void PnpRansacEstimator::setParameters(float confidence, int minimumInliers, int maximumIterations,
                                       int sampleSize, float inlierRatio, float threshold,
                                       bool fixedIterations, bool weighted) {
  const int n = static_cast<int>(count_);
  confidence_ = confidence;
  inlierRatio_ = inlierRatio;
  sampleSize_ = sampleSize;
  minimumInliers_ = std::max(minimumInliers, sampleSize);
  // The product is clamped to [0, n] before it is truncated, so no ratio overflows the int.
  const float expectedInliers =
      std::clamp(inlierRatio * static_cast<float>(n), 0.0f, static_cast<float>(n));
  minimumInliers_ = std::max(minimumInliers_, static_cast<int>(expectedInliers));
  // Without pairs the division below would be by zero.
  if (n > 0) {
    inlierRatio_ =
        std::max(inlierRatio_, static_cast<float>(minimumInliers_) / static_cast<float>(n));
  }
  if (fixedIterations) {
    iterations_ = maximumIterations;
  } else {
    // When every pair must be an inlier, any sample is drawn from inliers in an acceptable
    // solution, so one iteration is enough.
    const int formula = minimumInliers_ == n
                            ? 1
                            : ransacIterationCount(confidence_, inlierRatio_, maximumIterations);
    iterations_ = std::max(1, std::min(maximumIterations, formula));
  }
  thresholds_.resize(weights_.size());
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    thresholds_[i] = weighted ? threshold * weights_[i] : threshold;
  }
}

// Lets run be called repeatedly on the same object. An empty bestInlierMask_ is what run later
// reads as "no hypothesis accepted".
void PnpRansacEstimator::resetState() {
  iterationCounter_ = 0;
  hypothesisPose_ = identityLayoutPose();
  bestInlierMask_.clear();
  bestInlierCount_ = 0;
  bestPose_ = identityLayoutPose();
  refinedPose_ = identityLayoutPose();
  refinedInlierMask_.clear();
  refinedInlierCount_ = 0;
  solver_.clearCorrespondences();
}

// Draws without repetition by moving the last pool entry into the drawn slot and shrinking the
// pool. From {0, 1, 2, 3, 4}, drawing position 1 takes index 1 and leaves {0, 4, 2, 3}. Each draw
// is recorded so that restorePool can undo it.
void PnpRansacEstimator::drawSample() {
  // Outside a whole-set sample the modulus is the pool size minus one, which must not reach 0. It
  // does not when called from run: a sample larger than the set is turned away there, so the last
  // draw of a smaller one still finds at least two entries.
  const bool wholeSet = static_cast<std::size_t>(sampleSize_) == count_;
  EngineRandomEngine& random = engineRandomEngine();
  std::vector<std::size_t>& pool = pool_;
  drawnSlots_.clear();
  for (int draw = 0; draw < sampleSize_ && !pool.empty(); ++draw) {
    // Outside a whole-set sample the entry currently last is skipped in this step; it moves into
    // the drawn slot and can be drawn later.
    const std::size_t position = random.drawModulo(wholeSet ? pool.size() : pool.size() - 1);
    const std::size_t index = pool[position];
    solver_.addCorrespondence(worldPoints_[index], imagePoints_[index]);
    drawnSlots_.emplace_back(position, index);
    pool[position] = pool.back();
    pool.pop_back();
  }
}

// Undoes the draws newest first, because each record's position refers to the pool as it was at
// that draw. For {0, 4, 2, 3} and record (1, 1), the 4 goes back to the end and index 1 returns to
// slot 1. The cost depends on the sample size, not on the number of pairs.
void PnpRansacEstimator::restorePool() {
  for (auto slot = drawnSlots_.rbegin(); slot != drawnSlots_.rend(); ++slot) {
    const auto [position, index] = *slot;
    // The drawn slot took the last entry; a draw of the last entry itself only removed it.
    if (position == pool_.size()) {
      pool_.push_back(index);
    } else {
      pool_.push_back(pool_[position]);
      pool_[position] = index;
    }
  }
  drawnSlots_.clear();
}

// Projects each world point with the row-major rotation and the translation, and stores its
// distance in pixels, not squared, from the measured image point.
void PnpRansacEstimator::computeResiduals(const EpnpSolver::Rotation& r,
                                          const EpnpSolver::Translation& t,
                                          std::vector<float>& residuals) {
  residuals.resize(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Eigen::Vector3f& point = worldPoints_[i];
    const float x = r[0] * point.x() + r[1] * point.y() + r[2] * point.z() + t[0];
    const float y = r[3] * point.x() + r[4] * point.y() + r[5] * point.z() + t[1];
    const float z = r[6] * point.x() + r[7] * point.y() + r[8] * point.z() + t[2];
    const float inverseZ = static_cast<float>(1.0 / static_cast<double>(z));
    const float du = imagePoints_[i].x() - (fu_ * x * inverseZ + uc_);
    const float dv = imagePoints_[i].y() - (fv_ * y * inverseZ + vc_);
    residuals[i] = std::sqrt(du * du + dv * dv);
  }
}

int PnpRansacEstimator::countSet(const std::vector<bool>& mask) {
  return static_cast<int>(std::count(mask.begin(), mask.end(), true));
}

bool PnpRansacEstimator::run(LayoutPose& pose, std::vector<bool>& inlierMask, int& inlierCount,
                             float& threshold) {
  resetState();
  solver_.reserve(sampleSize_);
  if (static_cast<int>(count_) < minimumInliers_) {
    pose = identityLayoutPose();
    return false;
  }
  // bestScore lives across iterations and is passed to every evaluate call; a true result is taken
  // as a new best and replaces the stored mask and pose.
  AcRansac scorer(static_cast<int>(count_), sampleSize_, 1, 2, kLog10Alpha0);
  AcRansac::Score bestScore;
  EpnpSolver::Rotation rotation;
  EpnpSolver::Translation translation;
  std::vector<bool> mask;
  // Every iteration draws from a fresh copy of the index pool; undoing the few draws restores it.
  pool_ = indexPool_;
  drawnSlots_.reserve(static_cast<std::size_t>(std::max(sampleSize_, 0)));
  while (iterationCounter_ < iterations_) {
    // Counted before solving, so degenerate samples use up iterations too and the loop ends even
    // if no sample can be solved.
    ++iterationCounter_;
    solver_.clearCorrespondences();
    drawSample();
    // Restoring before the early exits below means the next draw finds a full pool in its original
    // order. The solver already holds the sample.
    restorePool();
    // A degenerate sample gives no hypothesis.
    if (!solver_.solve(rotation, translation)) continue;
    computeResiduals(rotation, translation, residuals_);
    scorer.setResiduals(residuals_.data(), static_cast<int>(residuals_.size()));
    mask.clear();
    if (!scorer.evaluate(mask, bestScore)) continue;
    bestInlierMask_ = mask;
    bestInlierCount_ = countSet(bestInlierMask_);
    hypothesisPose_ = layoutPoseFromRotationTranslation(rotation, translation);
    bestPose_ = hypothesisPose_;
    // refine works on a copy, so a failed refinement leaves the score, mask and pose of the
    // sampled hypothesis in force.
    AcRansac::Score refinedScore = bestScore;
    if (refine(refinedScore)) {
      bestInlierMask_ = refinedInlierMask_;
      bestInlierCount_ = refinedInlierCount_;
      bestPose_ = refinedPose_;
      bestScore = refinedScore;
    }
  }
  // Without an accepted hypothesis there is no result, whatever the minimum.
  if (bestInlierMask_.empty() || bestInlierCount_ < minimumInliers_) {
    pose = identityLayoutPose();
    inlierMask.clear();
    inlierCount = 0;
    // A negative threshold marks the absence of a result, since a pixel distance cannot be
    // negative.
    threshold = -1.0f;
    return false;
  }
  pose = bestPose_;
  inlierMask = bestInlierMask_;
  inlierCount = bestInlierCount_;
  threshold = bestScore.threshold;
  return true;
}

// Solves again from all inliers of the current best and keeps the result only if the scorer
// accepts it against the score passed in. It refills solver_ and overwrites residuals_, so run
// must have stored its pose and mask before calling.
bool PnpRansacEstimator::refine(AcRansac::Score& score) {
  std::vector<std::size_t> inliers;
  for (std::size_t i = 0; i < bestInlierMask_.size(); ++i) {
    if (bestInlierMask_[i]) inliers.push_back(i);
  }
  const int k = static_cast<int>(inliers.size());
  solver_.reserve(k);
  solver_.clearCorrespondences();
  for (std::size_t index : inliers) {
    solver_.addCorrespondence(worldPoints_[index], imagePoints_[index]);
  }
  // The pose is now fitted to k points, so the scorer is set up with k in place of the sample
  // size.
  AcRansac scorer(static_cast<int>(count_), k, 1, 2, kLog10Alpha0);
  EpnpSolver::Rotation rotation;
  EpnpSolver::Translation translation;
  std::vector<bool> mask;
  bool improved = false;
  if (solver_.solve(rotation, translation)) {
    computeResiduals(rotation, translation, residuals_);
    scorer.setResiduals(residuals_.data(), static_cast<int>(residuals_.size()));
    improved = scorer.evaluate(mask, score);
  }
  // Reached both when the solver fails and when the new pose is not accepted; the refined state is
  // emptied so nothing from an earlier refinement remains.
  if (!improved) {
    refinedInlierMask_.clear();
    refinedInlierCount_ = 0;
    refinedPose_ = identityLayoutPose();
    return false;
  }
  refinedInlierMask_ = mask;
  refinedInlierCount_ = countSet(refinedInlierMask_);
  hypothesisPose_ = layoutPoseFromRotationTranslation(rotation, translation);
  refinedPose_ = hypothesisPose_;
  return true;
}

// Has no outlier rejection: a single wrong pair influences the pose. On failure the pose is left
// as identity, and the best state from run is not touched.
bool PnpRansacEstimator::computePoseFromAll(LayoutPose& pose) {
  pose = identityLayoutPose();
  solver_.reserve(static_cast<int>(count_));
  solver_.clearCorrespondences();
  for (std::size_t i = 0; i < count_; ++i)
    solver_.addCorrespondence(worldPoints_[i], imagePoints_[i]);
  EpnpSolver::Rotation rotation;
  EpnpSolver::Translation translation;
  if (!solver_.solve(rotation, translation)) return false;
  pose = layoutPoseFromRotationTranslation(rotation, translation);
  return true;
}

}  // namespace velmar
