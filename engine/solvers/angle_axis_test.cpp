/*
 * Round-trips rotation vectors through angleAxisToRotationMatrix and rotationLog. The cases reach
 * the first-order form, the trace branch and each choice of largest diagonal entry, and one angle
 * beyond pi must come back as its shorter equivalent.
 */
#include "engine/solvers/angle_axis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmar {
namespace {

TEST(AngleAxisTest, RotationLogInvertsTheExponential) {
  struct Case {
    const char* name;
    float r[3];
    float tolerance;
  };
  // The "first-order" case has squared length (1 + 0.25 + 0.0625) * 0.25, about 0.33 times the
  // threshold.
  const float tiny = 0.5f * std::sqrt(kAngleAxisSmallAngleSquared);  // first-order range
  const Case cases[] = {
      {"zero", {0.0f, 0.0f, 0.0f}, 0.0f},
      {"first-order", {tiny, -0.5f * tiny, 0.25f * tiny}, 1e-14f},
      {"just above the first-order bound", {2e-8f, 1e-8f, -1e-8f}, 1e-14f},
      {"small", {1e-3f, -2e-3f, 5e-4f}, 1e-7f},
      {"generic", {0.3f, -0.8f, 0.5f}, 1e-6f},
      {"large, x dominates", {2.9f, 0.4f, -0.3f}, 2e-5f},
      {"large, y dominates", {0.1f, -3.0f, 0.2f}, 2e-5f},
      {"large, z dominates", {-0.2f, 0.1f, 3.1f}, 2e-5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float rotation[9];
    angleAxisToRotationMatrix(c.r, rotation);
    float recovered[3];
    rotationLog(rotation, recovered);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(recovered[i], c.r[i], c.tolerance) << i;
  }
}

TEST(AngleAxisTest, RotationLogKeepsTheAngleWithinPi) {
  // A rotation by 1.5 pi about z is the rotation by -0.5 pi.
  const float r[3] = {0.0f, 0.0f, 1.5f * static_cast<float>(M_PI)};
  float rotation[9];
  // The trace is 1 here, so w is positive and v[2] is about -0.71; the negative sign comes from
  // the vector part.
  angleAxisToRotationMatrix(r, rotation);
  float recovered[3];
  rotationLog(rotation, recovered);
  EXPECT_NEAR(recovered[0], 0.0f, 1e-6f);
  EXPECT_NEAR(recovered[1], 0.0f, 1e-6f);
  EXPECT_NEAR(recovered[2], -0.5f * static_cast<float>(M_PI), 1e-5f);
}

}  // namespace
}  // namespace velmar
