#include "engine/reconstruction/plane_point_error.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <random>

namespace velmar {
namespace {

double residualAt(const Eigen::Vector3f& point, const float* block) {
  PlanePointError error(point.data());
  const float* parameters[] = {block};
  float residual = 0.0f;
  EXPECT_TRUE(error.evaluate(parameters, &residual, nullptr));
  return residual;
}

// The Jacobian is the derivative of the residual with respect to the solver's step, taken
// through the update rule (point + delta, renormalised normal + delta): compared with central
// differences at random blocks with a unit normal.
TEST(PlanePointErrorTest, JacobianMatchesDifferencesThroughTheUpdate) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const PlanePointParameterization update;
  for (int trial = 0; trial < 50; ++trial) {
    Eigen::Vector3f normal(unit(random), unit(random), unit(random));
    normal.normalize();
    float block[6] = {unit(random), unit(random), unit(random), normal.x(), normal.y(), normal.z()};
    const Eigen::Vector3f point(3 * unit(random), 3 * unit(random), 3 * unit(random));

    PlanePointError error(point.data());
    const float* parameters[] = {block};
    float residual = 0.0f;
    float row[6];
    float* rows[] = {row};
    ASSERT_TRUE(error.evaluate(parameters, &residual, rows));
    EXPECT_EQ(error.residualSize, 1);

    const float step = 1e-3f;
    for (int j = 0; j < 6; ++j) {
      float delta[6] = {0, 0, 0, 0, 0, 0};
      float plus[6];
      float minus[6];
      delta[j] = step;
      update.apply(block, delta, plus);
      delta[j] = -step;
      update.apply(block, delta, minus);
      const double numeric = (residualAt(point, plus) - residualAt(point, minus)) / (2.0 * step);
      EXPECT_NEAR(row[j], numeric, 1e-3 * std::max(1.0, std::fabs(numeric)))
          << "trial " << trial << " column " << j;
    }
    // The plain derivative p - x0 differs from the projected one unless p - x0 lies in the
    // plane; the derivative through the update is the projected one.
    const Eigen::Vector3f arm = point - Eigen::Vector3f(block[0], block[1], block[2]);
    const Eigen::Vector3f projected = arm - normal * normal.dot(arm);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(row[i], -normal[i], 1e-6);
      EXPECT_NEAR(row[3 + i], projected[i], 1e-4);
    }
  }
}

TEST(PlanePointParameterizationTest, AddsThePointStepAndKeepsTheNormalUnit) {
  const PlanePointParameterization update;
  EXPECT_EQ(update.size, 6);
  const float x[6] = {1, 2, 3, 0, 0, 1};
  const float delta[6] = {0.5f, -1, 0.25f, 0.3f, -0.4f, 0.2f};
  float next[6];
  update.apply(x, delta, next);
  EXPECT_FLOAT_EQ(next[0], 1.5f);
  EXPECT_FLOAT_EQ(next[1], 1.0f);
  EXPECT_FLOAT_EQ(next[2], 3.25f);
  const Eigen::Vector3f normal(next[3], next[4], next[5]);
  EXPECT_NEAR(normal.norm(), 1.0f, 1e-6f);
  EXPECT_TRUE(normal.isApprox(Eigen::Vector3f(0.3f, -0.4f, 1.2f).normalized(), 1e-6f));

  // A step that cancels the normal leaves the zero sum as it is rather than dividing by 0.
  const float cancel[6] = {0, 0, 0, 0, 0, -1};
  update.apply(x, cancel, next);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(next[i], 0.0f);
}

}  // namespace
}  // namespace velmar
