/*
 * Tests the two-view epipolar code from the normalisation step up to the full robust estimate.
 * TwoViewScene supplies synthetic correspondences with a known F, known inlier flags and the
 * images as they were before noise, so an estimate can be judged against the truth instead of
 * against its own input. The estimator tests share a fixture that reseeds the random engine and
 * prefills the output matrix with a marker value. The scoring, normalisation and eight-point tests
 * call the free functions directly, with hand-made lines, a scalar reference sum or normalised
 * scene points.
 */
#include "engine/estimators/fundamental_matrix.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/foundation/compute/random_engine.h"

namespace velmar {
namespace {

using Matrix3x3f = std::array<float, 9>;
using Points = std::vector<Point2d_<float>>;
using Weights = std::vector<std::array<float, 2>>;

// Squared distances of x2 from the epipolar line F x1 and of x1 from F^T x2, in double.
std::array<double, 2> epipolarDistances(const Matrix3x3f& f, const Point2d_<float>& p1,
                                        const Point2d_<float>& p2) {
  // The rows of F give the line of p1 in view 2; l[0] and l[1] are its normal and l[2] its offset.
  const double l[3] = {f[0] * p1.x + f[1] * p1.y + f[2], f[3] * p1.x + f[4] * p1.y + f[5],
                       f[6] * p1.x + f[7] * p1.y + f[8]};
  // The columns of F give the line of p2 in view 1, which is the product with the transpose.
  const double m[3] = {f[0] * p2.x + f[3] * p2.y + f[6], f[1] * p2.x + f[4] * p2.y + f[7],
                       f[2] * p2.x + f[5] * p2.y + f[8]};
  const double r1 = l[0] * p2.x + l[1] * p2.y + l[2];
  const double r2 = m[0] * p1.x + m[1] * p1.y + m[2];
  // Dividing by the squared normal makes the result independent of the scale of F. Neither norm is
  // checked, so both points must have a proper epipolar line.
  return {r1 * r1 / (l[0] * l[0] + l[1] * l[1]), r2 * r2 / (m[0] * m[0] + m[1] * m[1])};
}

// Points in front of two cameras (fx = fy = 500, 640x480) related by a known motion, the
// true F = K^-T [t]x R K^-1, and outliers whose view-2 pixel lies at least 10 px from the
// epipolar line of its view-1 pixel.
struct TwoViewScene {
  Points points1;
  Points points2;
  // For an outlier these still hold the true pair, because they are stored before its view-2 point
  // is replaced.
  Points clean1;  // the exact images, before noise
  Points clean2;
  // True marks an inlier, the same sense as the estimator's mask, so the two can be compared
  // directly.
  std::vector<bool> truth;
  Matrix3x3f trueF{};

  void generate(int count, double outlierFraction, float noise, uint32_t seed) {
    const TooN::SE3<double> motion(TooN::SO3<double>(TooN::makeVector(0.05, -0.1, 0.02)),
                                   TooN::makeVector(-0.3, 0.02, 0.05));
    const TooN::Matrix<3, 3, double> k = TooN::Data(500, 0, 320, 0, 500, 240, 0, 0, 1);
    const TooN::Matrix<3, 3, double> kInverse =
        TooN::Data(1.0 / 500, 0, -320.0 / 500, 0, 1.0 / 500, -240.0 / 500, 0, 0, 1);
    const TooN::Vector<3, double>& t = motion.get_translation();
    // The matrix [t]x, which turns a product with a vector into the cross product t x v.
    const TooN::Matrix<3, 3, double> cross =
        TooN::Data(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    const TooN::Matrix<3, 3, double> f =
        kInverse.T() * cross * motion.get_rotation().get_matrix() * kInverse;
    // F is defined only up to scale, so dividing by its last entry fixes one representative. This
    // needs f[2][2] to be non-zero, which the fixed motion and intrinsics above decide.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) trueF[r * 3 + c] = static_cast<float>(f[r][c] / f[2][2]);
    }

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> lateral(-1.0, 1.0);
    std::uniform_real_distribution<double> depth(3.0, 6.0);
    std::uniform_real_distribution<float> imageX(0.0f, 640.0f);
    std::uniform_real_distribution<float> imageY(0.0f, 480.0f);
    // A normal distribution requires a positive deviation, so a noise of 0 gets the placeholder 1;
    // nothing is drawn from it in that case.
    std::normal_distribution<float> pixelNoise(0.0f, noise > 0.0f ? noise : 1.0f);
    const int outliers = static_cast<int>(std::lround(count * outlierFraction));
    points1.clear();
    points2.clear();
    clean1.clear();
    clean2.clear();
    truth.assign(static_cast<std::size_t>(count), true);
    for (int i = 0; i < count; ++i) {
      const TooN::Vector<3, double> x = TooN::makeVector(lateral(rng), lateral(rng), depth(rng));
      const TooN::Vector<3, double> image1 = k * x;
      const TooN::Vector<3, double> image2 = k * (motion * x);
      Point2d_<float> p1(static_cast<float>(image1[0] / image1[2]),
                         static_cast<float>(image1[1] / image1[2]));
      Point2d_<float> p2(static_cast<float>(image2[0] / image2[2]),
                         static_cast<float>(image2[1] / image2[2]));
      clean1.push_back(p1);
      clean2.push_back(p2);
      // The integer quotient steps up exactly `outliers` times over the loop, which spreads the
      // outliers evenly. With count 300 and 90 outliers, i = 3 is the first: 3 * 90 / 300 is 0 and
      // 4 * 90 / 300 is 1. The next ones are i = 6 and i = 9.
      if (outliers > 0 && (i * outliers) / count != ((i + 1) * outliers) / count) {
        // Redraws until the squared view-2 distance reaches 100, that is 10 px. A uniformly drawn
        // pixel could otherwise fall near the line and count as an inlier despite its false flag.
        do {
          p2 = Point2d_<float>(imageX(rng), imageY(rng));
        } while (epipolarDistances(trueF, p1, p2)[0] < 100.0);
        truth[static_cast<std::size_t>(i)] = false;
      } else if (noise > 0.0f) {
        // Only inliers get noise, and in both views. An outlier keeps its exact view-1 pixel, the
        // one its distance was checked with.
        p1.x += pixelNoise(rng);
        p1.y += pixelNoise(rng);
        p2.x += pixelNoise(rng);
        p2.y += pixelNoise(rng);
      }
      points1.push_back(p1);
      points2.push_back(p2);
    }
  }
};

class FundamentalMatrixTest : public testing::Test {
 protected:
  void SetUp() override {
    // Starting from the same state before each test keeps the draws from this engine independent
    // of which tests ran earlier.
    engineRandomEngine().seed(77);
    description.ransacIterations = 300;
    // A marker that RejectedInputLeavesOutputsUnwritten later looks for, to prove the matrix was
    // not touched.
    fundamental.fill(42.0f);
  }

  HomographyPoseEstimator estimator;
  HomographyPoseEstimator::FrameDescription description;
  Matrix3x3f fundamental;
  std::vector<bool> mask;
};

TEST_F(FundamentalMatrixTest, RecoversTheEpipolarGeometryAndTheInlierMask) {
  struct Case {
    double outlierFraction;
    float noise;
    float weight;
    // Epipolar distances (pixels) of the exact inlier images under the estimate; with noise
    // the estimate is the best eight-point sample, unrefined.
    double maxMeanDistance;
    double maxDistance;
  };
  const Case cases[] = {
      {0.0, 0.0f, 1.0f, 0.01, 0.05},
      {0.3, 0.0f, 1.0f, 0.01, 0.05},
      {0.3, 0.5f, 1.0f, 1.0, 4.0},
      // Weights of 0.5 make every sample light: rejected until 300 rejections accumulate,
      // then used like the others.
      {0.3, 0.0f, 0.5f, 0.01, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "outliers " << c.outlierFraction << " noise " << c.noise
                                    << " weight " << c.weight);
    TwoViewScene scene;
    scene.generate(300, c.outlierFraction, c.noise, 21);
    const Weights weights(scene.points1.size(), {c.weight, c.weight});
    ASSERT_TRUE(estimator.estimateFundamentalMatrix(scene.points1, scene.points2, weights,
                                                    fundamental, description, mask));
    // A squared threshold of 25 gives tau = 5, and squared distances are compared with tau itself,
    // so the limit is about 2.24 px. The scene's outliers lie at least 10 px from their true
    // lines, well beyond it.
    EXPECT_EQ(estimator.squaredThreshold, 25.0);
    if (c.noise == 0.0f) {
      // Without noise the split must be exact: each inlier flagged and each outlier left out.
      EXPECT_EQ(mask, scene.truth);
    } else {
      // Noise pushes a few inliers past sqrt(5) px; no outlier may pass.
      std::size_t flaggedInliers = 0;
      std::size_t inliers = 0;
      for (std::size_t i = 0; i < mask.size(); ++i) {
        EXPECT_TRUE(scene.truth[i] || !mask[i]) << "outlier " << i;
        inliers += scene.truth[i];
        flaggedInliers += scene.truth[i] && mask[i];
      }
      // With 300 points and 90 outliers there are 210 inliers, so at least 189 of them must be
      // flagged.
      EXPECT_GE(flaggedInliers, inliers * 9 / 10);
    }
    double sum = 0.0;
    double worst = 0.0;
    std::size_t inliers = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (!scene.truth[i]) continue;
      // Measuring on the exact images leaves out the noise of the observations, so the distances
      // show only the error of the estimated F.
      const auto d = epipolarDistances(fundamental, scene.clean1[i], scene.clean2[i]);
      sum += std::sqrt(d[0]) + std::sqrt(d[1]);
      worst = std::max({worst, std::sqrt(d[0]), std::sqrt(d[1])});
      // Each correspondence adds two distances, one per view, so this counts distances and makes
      // the quotient below a mean per distance.
      inliers += 2;
    }
    EXPECT_LT(sum / inliers, c.maxMeanDistance);
    EXPECT_LT(worst, c.maxDistance);
  }
}

TEST_F(FundamentalMatrixTest, RejectedInputLeavesOutputsUnwritten) {
  TwoViewScene scene;
  scene.generate(40, 0.0, 0.0f, 22);
  struct Case {
    std::string name;
    std::size_t count1;
    std::size_t count2;
    std::size_t weightCount;
    int32_t iterations;
  };
  // Each row breaks one requirement and keeps the others valid. The counts may not exceed the 40
  // generated points, since they are used as iterator offsets below.
  const std::vector<Case> cases = {
      {"seven correspondences", 7, 7, 7, 300},
      {"unequal lengths", 40, 39, 40, 300},
      {"weights of another length", 40, 40, 39, 300},
      {"no iteration", 40, 40, 40, 0},
      {"negative iterations", 40, 40, 40, -5},
      // Every sample is the whole set; ten inliers can never be reached.
      {"eight correspondences", 8, 8, 8, 300},
  };
  for (const Case& c : cases) {
    const Points points1(scene.points1.begin(), scene.points1.begin() + c.count1);
    const Points points2(scene.points2.begin(), scene.points2.begin() + c.count2);
    const Weights weights(c.weightCount, {1.0f, 1.0f});
    description.ransacIterations = c.iterations;
    // Three entries match none of the input lengths, so even a mere resize of the mask would be
    // noticed.
    mask.assign(3, true);
    EXPECT_FALSE(estimator.estimateFundamentalMatrix(points1, points2, weights, fundamental,
                                                     description, mask))
        << c.name;
    Matrix3x3f untouched;
    untouched.fill(42.0f);
    // Nothing refills the matrix between cases, so the marker from SetUp has to survive every call
    // made so far.
    EXPECT_EQ(fundamental, untouched) << c.name;
    EXPECT_EQ(mask, std::vector<bool>(3, true)) << c.name;
  }
}

// Squared epipolar distances are compared with tau = |inlierThreshold| itself: with a
// threshold of 4, a squared distance of 4 passes and one of 6.25 fails although it is far
// below tau^2 = 16. A point without an epipolar line is an outlier, never NaN.
TEST(ScoreFundamentalTest, ComparesSquaredDistancesWithTau) {
  // F x1 is (0, -1, y1) and F^T x2 is (0, 1, -y2), so both squared distances are simply (y2 -
  // y1)^2.
  const Matrix3x3f horizontalLines = {0, 0, 0, 0, 0, -1, 0, 1, 0};  // y2 = y1
  const Points points1 = {{10, 50}, {20, 50}, {30, 50}, {40, 50}};
  // The y offsets 0, 2, 2.5 and -3 give squared distances 0, 4, 6.25 and 9 against tau = 4. The
  // second sits exactly on the limit and must still pass.
  const Points points2 = {{15, 50}, {25, 52}, {35, 52.5f}, {45, 47}};
  std::vector<bool> mask;
  const float score = scoreFundamental(points1, points2, horizontalLines, 16.0, mask);
  EXPECT_EQ(mask, (std::vector<bool>{true, true, false, false}));
  EXPECT_FLOAT_EQ(score, 5.991f + (5.991f - 4.0f));

  // Each point maps to (0, 0, 1), whose normal part is zero. The mask still holds the flags of the
  // previous call, so this also checks that they are overwritten.
  const Matrix3x3f noLine = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(scoreFundamental(points1, points2, noLine, 16.0, mask), 0.0f);
  EXPECT_EQ(mask, std::vector<bool>(4, false));
}

// The scoring runs four correspondences at a time: over lists of every length around that
// block (random models and points, some correspondences on a degenerate line, some whose
// distances sit exactly at tau) the score must equal, bit for bit, the one-by-one sum in index
// order of the single-precision terms, and the mask must flag exactly those correspondences.
TEST(ScoreFundamentalTest, EveryListLengthScoresAsTheOneByOneSum) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coordinate(-300.0f, 300.0f);
  std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
  // Lengths 0 to 21 cover the empty list, lists shorter than one block, and up to five full blocks
  // followed by each possible remainder from 0 to 3.
  for (int n = 0; n <= 21; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      Matrix3x3f f;
      for (float& value : f) value = entry(rng) * 1e-3f;
      if (trial % 5 == 4) f = {0, 0, 0, 0, 0, -1, 0, 1, 0};  // y2 = y1: exact distances
      Points points1;
      Points points2;
      for (int i = 0; i < n; ++i) {
        points1.emplace_back(coordinate(rng), coordinate(rng));
        points2.emplace_back(coordinate(rng), coordinate(rng));
        // Offsets of 0, 1 and 2 give squared distances of 0, 1 and 4 up to rounding, so in the
        // even trials, where tau is 1, the middle one lands on the limit.
        if (trial % 5 == 4) points2.back().y = points1.back().y + static_cast<float>(i % 3);
        // With f[2] = f[5] = 0 a view-1 point at the origin has no epipolar line.
        if (trial % 5 == 3 && i % 4 == 1) points1.back() = Point2d_<float>(0.0f, 0.0f);
      }
      // Now the line of the origin is (0, 0, f[8]), without a normal. The affected indices 1, 5, 9
      // and so on put a degenerate entry inside otherwise ordinary blocks.
      if (trial % 5 == 3) f[2] = f[5] = 0.0f;
      // Tau is 1 or 200. The large value admits inliers with distances above 5.991, whose terms
      // are negative: a distance of 100 adds about -94.
      const double squaredThreshold = trial % 2 == 0 ? 1.0 : 4.0e4;
      const auto tau = static_cast<float>(std::sqrt(squaredThreshold));
      std::vector<bool> expectedMask(points1.size(), false);
      float expected = 0.0f;
      for (std::size_t i = 0; i < points1.size(); ++i) {
        const float x1 = points1[i].x, y1 = points1[i].y, x2 = points2[i].x, y2 = points2[i].y;
        // Single precision and the left-to-right order of the sums matter here, because a
        // different type or grouping could round differently and break the bitwise comparison.
        const float l0 = f[0] * x1 + f[1] * y1 + f[2];
        const float l1 = f[3] * x1 + f[4] * y1 + f[5];
        const float l2 = f[6] * x1 + f[7] * y1 + f[8];
        const float m0 = f[0] * x2 + f[3] * y2 + f[6];
        const float m1 = f[1] * x2 + f[4] * y2 + f[7];
        const float m2 = f[2] * x2 + f[5] * y2 + f[8];
        const float lineNorm = l0 * l0 + l1 * l1;
        const float otherLineNorm = m0 * m0 + m1 * m1;
        // The negated comparisons also reject a NaN norm, which a plain test for <= 0 would let
        // through.
        if (!(lineNorm > 0.0f) || !(otherLineNorm > 0.0f)) continue;
        const float r1 = l0 * x2 + l1 * y2 + l2;
        const float r2 = m0 * x1 + m1 * y1 + m2;
        const float d1 = r1 * r1 / lineNorm;
        const float d2 = r2 * r2 / otherLineNorm;
        if (d1 <= tau && d2 <= tau) {
          expectedMask[i] = true;
          // Float addition is not associative, so the terms have to be added in index order to
          // give a reproducible last bit.
          expected += std::min(5.991f - d1, 5.991f - d2);
        }
      }
      std::vector<bool> mask;
      const float score = scoreFundamental(points1, points2, f, squaredThreshold, mask);
      // Comparing the bits is stricter than ==, which would accept -0.0 for 0.0; an empty list
      // must therefore score +0.0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(score), std::bit_cast<std::uint32_t>(expected))
          << n << " points, trial " << trial;
      EXPECT_EQ(mask, expectedMask) << n << " points, trial " << trial;
    }
  }
}

TEST(IsotropicNormalizationTest, CentresAndScalesToMeanDistanceSqrtTwo) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> coordinate(100.0f, 500.0f);
  Points points;
  for (int i = 0; i < 50; ++i) points.emplace_back(coordinate(rng), coordinate(rng));
  Points normalized;
  const Matrix3x3f t = normalizePointsIsotropic(points, normalized);
  ASSERT_EQ(normalized.size(), points.size());
  // Summing in double keeps the accumulation error of the test itself well below the 1e-5
  // tolerance.
  double meanX = 0.0, meanY = 0.0, meanDistance = 0.0;
  for (const auto& p : normalized) {
    meanX += p.x;
    meanY += p.y;
    meanDistance += std::hypot(p.x, p.y);
  }
  EXPECT_NEAR(meanX / 50, 0.0, 1e-5);
  EXPECT_NEAR(meanY / 50, 0.0, 1e-5);
  EXPECT_NEAR(meanDistance / 50, std::sqrt(2.0), 1e-5);
  EXPECT_EQ(t[1], 0.0f);
  // Equal diagonal entries make the scaling isotropic: x and y are stretched by the same factor.
  EXPECT_EQ(t[0], t[4]);
  EXPECT_EQ(t[8], 1.0f);
}

TEST(IsotropicNormalizationTest, IdenticalOrNoPointsStayFinite) {
  const Points same(5, Point2d_<float>(3.0f, -2.0f));
  // Starts with two stale entries, so the result is right only if they are replaced and the list
  // grows to five.
  Points normalized(2);
  const Matrix3x3f t = normalizePointsIsotropic(same, normalized);
  // The centroid is (3, -2) and s stays 1, so the translation column is (-3, 2) and each point
  // moves to the origin.
  EXPECT_EQ(t, (Matrix3x3f{1, 0, -3, 0, 1, 2, 0, 0, 1}));
  EXPECT_EQ(normalized, Points(5, Point2d_<float>(0.0f, 0.0f)));
  EXPECT_EQ(isotropicNormalization({}), (Matrix3x3f{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(EightPointTest, ExactCorrespondencesGiveARankTwoMatrixSatisfyingTheConstraint) {
  TwoViewScene scene;
  scene.generate(8, 0.0, 0.0f, 23);
  Points normalized1, normalized2;
  // The returned transforms are dropped because F is checked in normalised coordinates and is
  // never taken back to pixels.
  normalizePointsIsotropic(scene.points1, normalized1);
  normalizePointsIsotropic(scene.points2, normalized2);
  Matrix3x3f f;
  ASSERT_TRUE(fundamentalFromEightPoints(normalized1, normalized2, f, true));
  const TooN::Matrix<3, 3, double> m =
      TooN::Data(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
  // A zero determinant shows that F is singular, as enforceRank2 demands.
  EXPECT_NEAR(TooN::determinant(m), 0.0, 1e-6);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& a = normalized1[i];
    const auto& b = normalized2[i];
    // This is x2^T F x1 written out. Exact correspondences already admit a rank-two solution, so
    // enforcing the rank should not disturb the constraint noticeably.
    const double residual = b.x * (f[0] * a.x + f[1] * a.y + f[2]) +
                            b.y * (f[3] * a.x + f[4] * a.y + f[5]) + f[6] * a.x + f[7] * a.y + f[8];
    EXPECT_NEAR(residual, 0.0, 1e-4);
  }
  // Seven pairs are one short of the minimum and must be refused.
  EXPECT_FALSE(fundamentalFromEightPoints(Points(normalized1.begin(), normalized1.begin() + 7),
                                          Points(normalized2.begin(), normalized2.begin() + 7), f,
                                          true));
}

}  // namespace
}  // namespace velmar
