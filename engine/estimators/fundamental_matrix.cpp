/*
 * Estimates the fundamental matrix between two views from weighted point pairs, by random sampling
 * followed by least-squares refits. Models are fitted in normalized coordinates, where the linear
 * system is better conditioned, but scored in the original ones, so each candidate is converted
 * back before scoring. The sampling loop keeps the best-scoring model with its inlier mask, and
 * the refits start from that pair and replace both together. Scoring runs over coordinates packed
 * once per estimation, since it is repeated for every candidate.
 */
#include "engine/estimators/fundamental_matrix.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/solvers/dense_matrix.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/foundation/compute/random_engine.h"

namespace velmar {

namespace {

using Matrix3x3f = std::array<float, 9>;
using Points = std::vector<Point2d_<float>>;

constexpr int kSampleSize = 8;
// Compared with a sum of sixteen weights, two for each of the eight pairs, so it asks for a mean
// weight of 0.7.
constexpr float kMinimumSampleWeight = 11.2f;
// Being larger than the sample size, this demands support from pairs the sampled model was not
// built from.
constexpr int kMinimumInliers = 10;
constexpr float kScoreBound = 5.991f;
constexpr int kRefitRounds = 5;  // least-squares refits on the inliers after the sampling

// A^T * B * C in single precision.
Matrix3x3f transposedProduct(const Matrix3x3f& a, const Matrix3x3f& b, const Matrix3x3f& c) {
  Matrix3x3f atb{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      float sum = 0.0f;
      // Stepping k down column r of `a` applies the transpose without building it.
      for (int k = 0; k < 3; ++k) sum += a[k * 3 + r] * b[k * 3 + col];
      atb[r * 3 + col] = sum;
    }
  }
  Matrix3x3f result{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += atb[r * 3 + k] * c[k * 3 + col];
      result[r * 3 + col] = sum;
    }
  }
  return result;
}

// The correspondences' coordinates as four packed arrays, read by the scoring of every
// sample's model.
struct PackedCorrespondences {
  std::vector<float> x1, y1, x2, y2;

  PackedCorrespondences(const Points& points1, const Points& points2) {
    // Takes the shorter length, so inputs of different sizes are never read past their end.
    const std::size_t n = std::min(points1.size(), points2.size());
    x1.resize(n);
    y1.resize(n);
    x2.resize(n);
    y2.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      x1[i] = points1[i].x;
      y1[i] = points1[i].y;
      x2[i] = points2[i].x;
      y2[i] = points2[i].y;
    }
  }
  std::size_t size() const { return x1.size(); }
};

// The symmetric epipolar score (see scoreFundamental), four correspondences at a time with the
// same single-precision operations in the same order; the inliers' terms are added one by one
// in index order, so the sum is the scalar loop's. `inliers` gets 1 or 0 per correspondence.
float scorePacked(const PackedCorrespondences& c, const Matrix3x3f& f, float tau,
                  std::vector<unsigned char>& inliers, std::int32_t& count) {
  const std::size_t n = c.size();
  // The buffer is reused from model to model, so marks of the previous one have to be cleared.
  inliers.assign(n, 0);
  count = 0;
  float score = 0.0f;
  const auto add = [&](std::size_t i, float d1, float d2) {
    inliers[i] = 1;
    ++count;
    // The larger of the two distances decides: d1 = 1 and d2 = 2 add 5.991 - 2 = 3.991. A pair
    // that fits both ways perfectly adds the full bound.
    score += std::min(kScoreBound - d1, kScoreBound - d2);
  };
  std::size_t i = 0;
  const __m128 f0 = _mm_set1_ps(f[0]), f1 = _mm_set1_ps(f[1]), f2 = _mm_set1_ps(f[2]);
  const __m128 f3 = _mm_set1_ps(f[3]), f4 = _mm_set1_ps(f[4]), f5 = _mm_set1_ps(f[5]);
  const __m128 f6 = _mm_set1_ps(f[6]), f7 = _mm_set1_ps(f[7]), f8 = _mm_set1_ps(f[8]);
  const __m128 tauV = _mm_set1_ps(tau);
  const __m128 zero = _mm_setzero_ps();
  // `i` lives outside the loop so that the scalar loop below can finish the remainder: with 10
  // pairs this one covers 0 to 7 and the other 8 and 9.
  for (; i + 4 <= n; i += 4) {
    const __m128 x1 = _mm_loadu_ps(c.x1.data() + i);
    const __m128 y1 = _mm_loadu_ps(c.y1.data() + i);
    const __m128 x2 = _mm_loadu_ps(c.x2.data() + i);
    const __m128 y2 = _mm_loadu_ps(c.y2.data() + i);
    // l = F * (x1, y1, 1) is the epipolar line in the second image that belongs to the first
    // image's point.
    const __m128 l0 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f0, x1), _mm_mul_ps(f1, y1)), f2);
    const __m128 l1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f3, x1), _mm_mul_ps(f4, y1)), f5);
    const __m128 l2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f6, x1), _mm_mul_ps(f7, y1)), f8);
    const __m128 lineNorm = _mm_add_ps(_mm_mul_ps(l0, l0), _mm_mul_ps(l1, l1));
    // m = F^T * (x2, y2, 1) is the opposite line, in the first image; hence the column-wise use of
    // f.
    const __m128 m0 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f0, x2), _mm_mul_ps(f3, y2)), f6);
    const __m128 m1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f1, x2), _mm_mul_ps(f4, y2)), f7);
    const __m128 m2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(f2, x2), _mm_mul_ps(f5, y2)), f8);
    const __m128 otherLineNorm = _mm_add_ps(_mm_mul_ps(m0, m0), _mm_mul_ps(m1, m1));
    // In exact arithmetic residual1 and residual2 are the same number, x2^T F x1. Dividing its
    // square by each line's squared normal length gives the squared point-to-line distance in each
    // image.
    const __m128 residual1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(l0, x2), _mm_mul_ps(l1, y2)), l2);
    const __m128 d1 = _mm_div_ps(_mm_mul_ps(residual1, residual1), lineNorm);
    const __m128 residual2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(m0, x1), _mm_mul_ps(m1, y1)), m2);
    const __m128 d2 = _mm_div_ps(_mm_mul_ps(residual2, residual2), otherLineNorm);
    // Ordered comparisons: a NaN anywhere leaves the lane out, as in the scalar test.
    const __m128 accepted = _mm_and_ps(
        _mm_and_ps(_mm_cmpgt_ps(lineNorm, zero), _mm_cmpgt_ps(otherLineNorm, zero)),
        _mm_and_ps(_mm_cmple_ps(d1, tauV), _mm_cmple_ps(d2, tauV)));
    // Bit k stands for lane k, that is, pair i + k. Most of the work below is skipped when no lane
    // passed.
    const int bits = _mm_movemask_ps(accepted);
    if (bits == 0) continue;
    // _mm_store_ps requires a 16-byte aligned address, so the alignas must stay.
    alignas(16) float first[4];
    alignas(16) float second[4];
    _mm_store_ps(first, d1);
    _mm_store_ps(second, d2);
    for (int k = 0; k < 4; ++k) {
      if ((bits >> k) & 1) add(i + static_cast<std::size_t>(k), first[k], second[k]);
    }
  }
  for (; i < n; ++i) {
    const float x1 = c.x1[i];
    const float y1 = c.y1[i];
    const float x2 = c.x2[i];
    const float y2 = c.y2[i];
    const float l0 = f[0] * x1 + f[1] * y1 + f[2];
    const float l1 = f[3] * x1 + f[4] * y1 + f[5];
    const float l2 = f[6] * x1 + f[7] * y1 + f[8];
    const float lineNorm = l0 * l0 + l1 * l1;
    const float m0 = f[0] * x2 + f[3] * y2 + f[6];
    const float m1 = f[1] * x2 + f[4] * y2 + f[7];
    const float m2 = f[2] * x2 + f[5] * y2 + f[8];
    const float otherLineNorm = m0 * m0 + m1 * m1;
    // Written as negations so that a NaN norm is dropped along with a zero one, before either is
    // used as a divisor.
    if (!(lineNorm > 0.0f) || !(otherLineNorm > 0.0f)) continue;  // no epipolar line
    const float residual1 = l0 * x2 + l1 * y2 + l2;
    const float d1 = residual1 * residual1 / lineNorm;
    const float residual2 = m0 * x1 + m1 * y1 + m2;
    const float d2 = residual2 * residual2 / otherLineNorm;
    if (d1 <= tau && d2 <= tau) add(i, d1, d2);
  }
  return score;
}

// `size` may exceed the number of scored pairs; the surplus entries stay false. It must not be
// smaller, or the writes would run past the mask.
void copyMask(const std::vector<unsigned char>& inliers, std::size_t size,
              std::vector<bool>& mask) {
  mask.assign(size, false);
  for (std::size_t i = 0; i < inliers.size(); ++i) {
    if (inliers[i] != 0) mask[i] = true;
  }
}

}  // namespace

// Builds the row-major transform that moves the centroid to the origin and scales the mean
// distance from it to sqrt(2). For (0, 0) and (2, 0) the centroid is (1, 0) and the mean distance
// 1, so the scale is about 1.414 and the points land at -1.414 and +1.414 on the x axis. An empty
// list gives the identity.
Matrix3x3f isotropicNormalization(const Points& points) {
  float scale = 1.0f;
  float meanX = 0.0f;
  float meanY = 0.0f;
  if (!points.empty()) {
    const float count = static_cast<float>(points.size());
    for (const Point2d_<float>& point : points) {
      meanX += point.x;
      meanY += point.y;
    }
    meanX /= count;
    meanY /= count;
    float meanDistance = 0.0f;
    for (const Point2d_<float>& point : points) {
      const float dx = point.x - meanX;
      const float dy = point.y - meanY;
      meanDistance += std::sqrt(dx * dx + dy * dy);
    }
    meanDistance /= count;
    // Coinciding points have mean distance 0; the scale then stays 1 and the points are only
    // shifted.
    if (meanDistance > 0.0f && std::isfinite(meanDistance)) {
      scale = static_cast<float>(std::sqrt(2.0) / meanDistance);
    }
  }
  return {scale, 0.0f, -scale * meanX, 0.0f, scale, -scale * meanY, 0.0f, 0.0f, 1.0f};
}

Matrix3x3f normalizePointsIsotropic(const Points& points, Points& normalized) {
  const Matrix3x3f t = isotropicNormalization(points);
  // The output is cleared before the input is read, so the two must not be the same vector.
  normalized.clear();
  normalized.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    normalized[i].x = t[0] * points[i].x + t[2];
    normalized[i].y = t[4] * points[i].y + t[5];
  }
  return t;
}

// Solves for the nine entries of F as the unit vector that minimizes the weighted sum of squared
// epipolar residuals. Accepts eight pairs or more, which lets the sampling and the refits share
// it. On failure `fundamental` keeps its previous value.
bool fundamentalFromEightPoints(const Points& points1, const Points& points2,
                                Matrix3x3f& fundamental, bool enforceRank2,
                                const std::vector<double>* rowWeights) {
  const std::size_t n = points1.size();
  if (n < static_cast<std::size_t>(kSampleSize) || points2.size() != n) return false;
  // Eight pairs give only eight equations for nine unknowns; the row count is raised to nine so
  // the matrix is never wider than it is tall.
  DenseMatrix system(std::max<int32_t>(static_cast<int32_t>(n), 9), 9);
  for (std::size_t i = 0; i < n; ++i) {
    const double x1 = points1[i].x;
    const double y1 = points1[i].y;
    const double x2 = points2[i].x;
    const double y2 = points2[i].y;
    // The weight multiplies the whole row, so it enters the squared error squared: a weight of 2
    // counts four times. Pairs beyond the end of the list weigh 1.
    const double w = rowWeights != nullptr && i < rowWeights->size() ? (*rowWeights)[i] : 1.0;
    // The dot product of this row with the row-major entries of F is x2^T F x1, so the order of
    // the terms must follow that layout.
    const double row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0};
    for (int k = 0; k < 9; ++k) system.data[i * 9 + static_cast<std::size_t>(k)] = w * row[k];
  }
  const DenseSvd svd(system);
  if (!svd.succeeded()) return false;
  // The last of nine vectors. This and the zeroed third value below rely on the singular values
  // being sorted from largest to smallest.
  const double* nullVector = svd.rightSingularVector(8);
  DenseMatrix f(3, 3);
  std::copy(nullVector, nullVector + 9, f.data.begin());

  if (enforceRank2) {
    const DenseSvd factors(f);
    if (!factors.succeeded()) return false;
    // The decomposition of the row-major F leaves U (row-major) in `matrix` and V^T
    // (row-major) in `vectors`.
    const double sigma[3] = {factors.singularValues[0], factors.singularValues[1], 0.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
          sum += factors.matrix.data[r * 3 + k] * sigma[k] * factors.vectors.data[k * 3 + c];
        }
        f.data[r * 3 + c] = sum;
      }
    }
  }
  Matrix3x3f result;
  for (int i = 0; i < 9; ++i) result[i] = static_cast<float>(f.data[i]);
  // Also catches doubles that overflow when narrowed to float. The output is assigned only after
  // this test.
  if (!std::all_of(result.begin(), result.end(), [](float v) { return std::isfinite(v); })) {
    return false;
  }
  fundamental = result;
  return true;
}

// Packs the points on every call, which suits a single evaluation; the estimator packs once and
// calls scorePacked directly.
float scoreFundamental(const Points& points1, const Points& points2, const Matrix3x3f& f,
                       double squaredThreshold, std::vector<bool>& inlierMask) {
  const PackedCorrespondences packed(points1, points2);
  std::vector<unsigned char> inliers;
  std::int32_t count = 0;
  const float score = scorePacked(packed, f, static_cast<float>(std::sqrt(squaredThreshold)),
                                  inliers, count);
  copyMask(inliers, points1.size(), inlierMask);
  return score;
}

// Returns false when the input sizes do not fit or no sample reaches the minimum support, and in
// both cases leaves `fundamental` and `inlierMask` untouched. Once a sample has been kept the
// result is true, because a refit that fails only ends the refinement.
bool HomographyPoseEstimator::estimateFundamentalMatrix(
    const Points& points1, const Points& points2, const std::vector<std::array<float, 2>>& weights,
    Matrix3x3f& fundamental, const FrameDescription& description, std::vector<bool>& inlierMask,
    EngineRandomEngine* generator) {
  const std::size_t n = points1.size();
  if (n < static_cast<std::size_t>(kSampleSize) || points2.size() != n || weights.size() != n) {
    return false;
  }
  Points normalized1;
  Points normalized2;
  // The transforms come from all points rather than from each sample, so one pair of them serves
  // every model below.
  const Matrix3x3f t1 = normalizePointsIsotropic(points1, normalized1);
  const Matrix3x3f t2 = normalizePointsIsotropic(points2, normalized2);
  frameDescription = description;
  squaredThreshold = description.inlierThreshold * description.inlierThreshold;

  const int32_t iterations = description.ransacIterations;
  EngineRandomEngine& random = generator != nullptr ? *generator : engineRandomEngine();
  float bestScore = 0.0f;
  bool kept = false;
  Matrix3x3f bestNormalized{};
  // Counts over the whole run, not per iteration, which bounds the redraws. With 100 iterations
  // the first 99 light samples are redrawn; the hundredth and any later one are used as they are.
  int32_t rejectedSamples = 0;
  std::size_t indices[kSampleSize];
  Points sample1(kSampleSize);
  Points sample2(kSampleSize);
  const PackedCorrespondences packed(points1, points2);
  const auto tau = static_cast<float>(std::sqrt(squaredThreshold));
  std::vector<unsigned char> mask;
  std::int32_t count = 0;
  for (int32_t iteration = 0; iteration < iterations; ++iteration) {
    for (;;) {
      float weightSum = 0.0f;
      for (int j = 0; j < kSampleSize; ++j) {
        bool repeated;
        do {
          indices[j] = random.drawModulo(n);
          // Searches only the indices drawn so far. The size check at the top guarantees eight
          // distinct ones exist, so the redraw can end.
          repeated = std::find(indices, indices + j, indices[j]) != indices + j;
        } while (repeated);
        weightSum += weights[indices[j]][0] + weights[indices[j]][1];
      }
      if (weightSum < kMinimumSampleWeight) {
        ++rejectedSamples;
        if (rejectedSamples < iterations) continue;
      }
      break;
    }
    for (int j = 0; j < kSampleSize; ++j) {
      sample1[static_cast<std::size_t>(j)] = normalized1[indices[j]];
      sample2[static_cast<std::size_t>(j)] = normalized2[indices[j]];
    }
    Matrix3x3f normalizedF;
    // A failed fit still uses up its iteration.
    if (!fundamentalFromEightPoints(sample1, sample2, normalizedF, true)) continue;
    // With normalized points T1 * p1 and T2 * p2, the residual (T2 p2)^T F (T1 p1) equals p2^T
    // (T2^T F T1) p1, so this product is the same model in the original coordinates.
    const Matrix3x3f f = transposedProduct(t2, normalizedF, t1);
    const float score = scorePacked(packed, f, tau, mask, count);
    // The strict comparison keeps the earlier of two equal models, and since bestScore starts at 0
    // a model needs a positive score.
    if (score > bestScore && count >= kMinimumInliers) {
      bestScore = score;
      // The normalized form is kept because the refits compute their row weights from it.
      bestNormalized = normalizedF;
      copyMask(mask, n, inlierMask);
      kept = true;
    }
  }
  if (!kept) return false;
  // The best sample's model fits eight points exactly and the rest only as well as those
  // eight allow: refit it on all its inliers by weighted least squares (each row scaled by
  // the correspondence's weight over the gradient norm of its epipolar residual, which turns
  // the algebraic error into an approximation of the distances to the epipolar lines) while
  // that does not lower the score.
  Points inliers1;
  Points inliers2;
  std::vector<double> rowWeights;
  // Each round takes its inliers and gradients from the model accepted last, so a rejected refit
  // ends the loop: another round would repeat the same fit.
  for (int round = 0; round < kRefitRounds; ++round) {
    inliers1.clear();
    inliers2.clear();
    rowWeights.clear();
    const Matrix3x3f& g = bestNormalized;
    for (std::size_t i = 0; i < n; ++i) {
      if (!inlierMask[i]) continue;
      const Point2d_<float>& a = normalized1[i];
      const Point2d_<float>& b = normalized2[i];
      // l0 and l1 are the residual's derivatives by b's coordinates, m0 and m1 those by a's. With
      // l = (3, 0) and m = (0, 4) the gradient is 5, and a pair of weight 1 gets the row weight
      // 0.2.
      const double l0 = g[0] * a.x + g[1] * a.y + g[2];
      const double l1 = g[3] * a.x + g[4] * a.y + g[5];
      const double m0 = g[0] * b.x + g[3] * b.y + g[6];
      const double m1 = g[1] * b.x + g[4] * b.y + g[7];
      const double gradient = std::sqrt(l0 * l0 + l1 * l1 + m0 * m0 + m1 * m1);
      // A zero or NaN gradient gives no usable row weight. The pair sits out this fit only; the
      // scoring afterwards judges it again.
      if (!(gradient > 0.0)) continue;
      inliers1.push_back(a);
      inliers2.push_back(b);
      rowWeights.push_back(static_cast<double>(weights[i][0]) / gradient);
    }
    Matrix3x3f refitNormalized;
    // Fewer than eight usable pairs also end up here, and the best model so far stands.
    if (!fundamentalFromEightPoints(inliers1, inliers2, refitNormalized, true, &rowWeights)) {
      break;
    }
    const Matrix3x3f refit = transposedProduct(t2, refitNormalized, t1);
    const float score = scorePacked(packed, refit, tau, mask, count);
    // An equal score is accepted, unlike in the sampling, so refits may continue on a plateau
    // until the rounds run out. The negation makes a NaN score stop the loop.
    if (!(score >= bestScore) || count < kMinimumInliers) break;
    bestScore = score;
    bestNormalized = refitNormalized;
    copyMask(mask, n, inlierMask);
  }
  // Repeats the product that was scored for the winning model, so the returned matrix and
  // `inlierMask` belong together.
  fundamental = transposedProduct(t2, bestNormalized, t1);
  return true;
}

}  // namespace velmar
