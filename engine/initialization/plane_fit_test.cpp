#include "engine/initialization/plane_fit.h"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/foundation/compute/random_engine.h"

namespace velmar {
namespace {

std::array<double, 9> toArray(const Eigen::Matrix3d& m) {
  std::array<double, 9> a{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a[3 * r + c] = m(r, c);
  }
  return a;
}

void expectOrthonormal(const SymmetricEigen3x3& e, double tolerance) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double dot = 0.0;
      for (int k = 0; k < 3; ++k) dot += e.vectors[i][k] * e.vectors[j][k];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, tolerance) << i << " " << j;
    }
  }
}

TEST(SymmetricEigen3x3Test, ZeroAndDiagonalMatrices) {
  const SymmetricEigen3x3 zero = symmetricEigen3x3({});
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(zero.vectors[i][k], i == k ? 1.0 : 0.0);
  }
  const SymmetricEigen3x3 diagonal = symmetricEigen3x3({5, 0, 0, 0, -2, 0, 0, 0, 3});
  EXPECT_NEAR(diagonal.values[0], -2.0, 1e-12);
  EXPECT_NEAR(diagonal.values[1], 3.0, 1e-12);
  EXPECT_NEAR(diagonal.values[2], 5.0, 1e-12);
  EXPECT_NEAR(std::fabs(diagonal.vectors[0][1]), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(diagonal.vectors[1][2]), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(diagonal.vectors[2][0]), 1.0, 1e-12);
  expectOrthonormal(diagonal, 1e-12);
}

TEST(SymmetricEigen3x3Test, AgreesWithEigenOnRandomAndRankOneMatrices) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    Eigen::Matrix3d m;
    if (trial % 2 == 0) {
      Eigen::Matrix3d a;
      for (int k = 0; k < 9; ++k) a(k / 3, k % 3) = normal(rng);
      m = a + a.transpose();
    } else {
      const Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
      m = v * v.transpose();
    }
    SCOPED_TRACE(trial);
    // A rank-1 matrix has a double root, which the cubic's closed form resolves only to about
    // the square root of the double precision, and its null space is completed in single
    // precision: values agree to 1e-7 (relative to the matrix) and the vectors are orthonormal to
    // single precision; full-rank matrices agree to 1e-9.
    const bool rankOne = trial % 2 == 1;
    const double tolerance = rankOne ? 1e-7 * m.norm() : 1e-9;
    const SymmetricEigen3x3 e = symmetricEigen3x3(toArray(m));
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> reference(m);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(e.values[i], reference.eigenvalues()[i], tolerance);
      // Up to sign; only where the eigenvalue is simple is the vector defined.
      const bool simple = (i == 0 || std::fabs(e.values[i] - e.values[i - 1]) > 1e-6) &&
                          (i == 2 || std::fabs(e.values[i + 1] - e.values[i]) > 1e-6);
      if (simple) {
        double dot = 0.0;
        for (int k = 0; k < 3; ++k) dot += e.vectors[i][k] * reference.eigenvectors()(k, i);
        EXPECT_NEAR(std::fabs(dot), 1.0, tolerance);
      }
    }
    expectOrthonormal(e, rankOne ? 1e-6 : 1e-9);
  }
}

std::vector<TooN::Vector<3, float>> planePoints(const TooN::Vector<3, float>& normal,
                                                float offset, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  const TooN::Vector<3, float> n = TooN::unit(normal);
  TooN::Vector<3, float> a = std::fabs(n[0]) < 0.9f ? TooN::makeVector(1.0f, 0.0f, 0.0f)
                                                   : TooN::makeVector(0.0f, 1.0f, 0.0f);
  a = TooN::unit(a - (a * n) * n);
  const TooN::Vector<3, float> b = n ^ a;
  std::vector<TooN::Vector<3, float>> points;
  for (int i = 0; i < count; ++i) points.push_back(offset * n + u(rng) * a + u(rng) * b);
  return points;
}

TEST(FitDominantPlaneTest, CoplanarPointsMapToZZero) {
  engineRandomEngine().seed(3);
  for (const TooN::Vector<3, float>& normal :
       {TooN::makeVector(0.0f, 0.0f, 1.0f), TooN::makeVector(0.3f, -0.5f, 0.8f),
        TooN::makeVector(0.0f, 1.0f, 0.0f), TooN::makeVector(0.2f, 0.1f, -0.9f)}) {
    std::vector<TooN::Vector<3, float>> points = planePoints(normal, 1.5f, 120, 4);
    // Outliers off the plane do not move it.
    for (int i = 0; i < 20; ++i) {
      points.push_back(planePoints(normal, 2.0f + 0.1f * static_cast<float>(i), 1,
                                   50u + static_cast<unsigned>(i))[0]);
    }
    const TooN::SE3<float> planeFromWorld = fitDominantPlane(points);
    TooN::Vector<3, float> centroid = TooN::Zeros;
    for (int i = 0; i < 120; ++i) {
      const TooN::Vector<3, float> p = planeFromWorld * points[static_cast<std::size_t>(i)];
      EXPECT_NEAR(p[2], 0.0f, 1e-5f);
      centroid += p;
    }
    // The inlier centroid is the origin.
    EXPECT_NEAR(centroid[0] / 120.0f, 0.0f, 1e-4f);
    EXPECT_NEAR(centroid[1] / 120.0f, 0.0f, 1e-4f);
    // The plane's z axis (world direction: third row of R) has a non-positive world z.
    const TooN::Matrix<3, 3, float> r = planeFromWorld.get_rotation().get_matrix();
    EXPECT_LE(r(2, 2), 0.0f);
    // x lies along the world x axis projected into the plane.
    TooN::Vector<3, float> x = TooN::makeVector(1.0f, 0.0f, 0.0f) - r(2, 0) * r[2];
    x = TooN::unit(x);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r(0, k), x[k], 1e-5f);
  }
}

TEST(FitDominantPlaneTest, NormalAlongWorldXTakesTheYAxis) {
  engineRandomEngine().seed(7);
  const std::vector<TooN::Vector<3, float>> points =
      planePoints(TooN::makeVector(1.0f, 0.0f, 0.0f), 2.0f, 50, 9);
  const TooN::SE3<float> planeFromWorld = fitDominantPlane(points);
  const TooN::Matrix<3, 3, float> r = planeFromWorld.get_rotation().get_matrix();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(r(0, k)));
  EXPECT_NEAR(std::fabs(r(0, 1)), 1.0f, 1e-5f);  // x' is the world y axis
  for (const auto& p : points) EXPECT_NEAR((planeFromWorld * p)[2], 0.0f, 1e-5f);
}

TEST(FitDominantPlaneTest, DegenerateInputGivesTheIdentity) {
  const auto isIdentity = [](const TooN::SE3<float>& pose) {
    const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (r(i, j) != (i == j ? 1.0f : 0.0f)) return false;
      }
    }
    return pose.get_translation() == TooN::makeVector(0.0f, 0.0f, 0.0f);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TooN::Vector<3, float> p = TooN::makeVector(1.0f, 2.0f, 3.0f);
  EXPECT_TRUE(isIdentity(fitDominantPlane({})));
  EXPECT_TRUE(isIdentity(fitDominantPlane({p, p + TooN::makeVector(1.0f, 0.0f, 0.0f)})));
  EXPECT_TRUE(isIdentity(fitDominantPlane({p, p, p, p})));  // coincident
  std::vector<TooN::Vector<3, float>> collinear;
  for (int i = 0; i < 10; ++i) {
    collinear.push_back(p + static_cast<float>(i) * TooN::makeVector(1.0f, 1.0f, 0.0f));
  }
  EXPECT_TRUE(isIdentity(fitDominantPlane(collinear)));
  // Non-finite points are left out: two finite points remain, which make no plane.
  EXPECT_TRUE(isIdentity(fitDominantPlane(
      {p, TooN::makeVector(nan, 0.0f, 0.0f), p + TooN::makeVector(0.0f, 1.0f, 0.0f),
       TooN::makeVector(0.0f, std::numeric_limits<float>::infinity(), 1.0f)})));
}

TEST(FitDominantPlaneTest, APointAtTheSampleCentreAddsNoCost) {
  // Three points and their centre: every sample of three distinct points among the three
  // corners has the fourth point at its centre, so that point must neither cost nor count.
  engineRandomEngine().seed(1);
  const TooN::Vector<3, float> a = TooN::makeVector(0.0f, 0.0f, 1.0f);
  const TooN::Vector<3, float> b = TooN::makeVector(3.0f, 0.0f, 1.0f);
  const TooN::Vector<3, float> c = TooN::makeVector(0.0f, 3.0f, 1.0f);
  TooN::Vector<3, float> centre;
  for (int k = 0; k < 3; ++k) centre[k] = (a[k] + b[k] + c[k]) * 0.33333333f;
  const TooN::SE3<float> planeFromWorld = fitDominantPlane({a, b, c, centre});
  // The inliers are the three corners only: their centroid is the origin.
  const TooN::Vector<3, float> mean = (a + b + c) / 3.0f;
  const TooN::Vector<3, float> mapped = planeFromWorld * mean;
  EXPECT_NEAR(mapped[0], 0.0f, 1e-5f);
  EXPECT_NEAR(mapped[1], 0.0f, 1e-5f);
  EXPECT_NEAR(mapped[2], 0.0f, 1e-5f);
}

}  // namespace
}  // namespace velmar
