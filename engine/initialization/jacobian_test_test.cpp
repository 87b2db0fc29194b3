#include "engine/initialization/jacobian_test.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <limits>
#include <string>

namespace velmar {
namespace {

CameraModel_<float> pinhole() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  return camera;
}

// A key frame at the world origin and one whose camera-from-world translation is `t`, so the
// relative pose current -> reference is the translation t.
struct TwoViews {
  KeyFrame current;
  KeyFrame reference;
  explicit TwoViews(const TooN::Vector<3, float>& t) {
    current.setCameraModel(pinhole());
    reference.setCameraModel(pinhole());
    reference.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), t));
  }
};

// The pixel of the point shifted as the test shifts it, so the gate passes.
void shiftedPixel(const TwoViews& views, const TooN::Vector<3, float>& point, double shift,
                  float pixel[2]) {
  const TooN::Vector<3, float> t = views.reference.camFromWorld().get_translation();
  Eigen::Vector3f shifted;
  for (int i = 0; i < 3; ++i) {
    const double half = t[i] / 2.0;
    shifted(i) = static_cast<float>(half + shift * (point[i] - half));
  }
  CameraModel_<float>::Vector2 projected;
  views.current->cameraModel.projectPoint(shifted, projected);
  pixel[0] = projected.x();
  pixel[1] = projected.y();
}

TEST(JacobianTest, RankCountsPivotsAboveNineEpsilonsOfTheLargest) {
  const float threshold = 9.0f * std::ldexp(1.0f, -23);
  struct Case {
    const char* name;
    float smallest;
    int rank;
  };
  const Case cases[] = {
      {"well above", 1e-3f, 9},
      {"just above the threshold", std::nextafter(threshold, 1.0f), 9},
      {"exactly the threshold", threshold, 8},
      {"zero", 0.0f, 8},
  };
  for (const Case& c : cases) {
    Eigen::Matrix<float, 9, 9> matrix = Eigen::Matrix<float, 9, 9>::Identity();
    matrix(4, 4) = c.smallest;
    EXPECT_EQ(jacobianTestRank(matrix), c.rank) << c.name;
  }
  // Relative to the largest pivot, not absolute.
  Eigen::Matrix<float, 9, 9> scaled = Eigen::Matrix<float, 9, 9>::Identity() * 1e6f;
  scaled(2, 2) = 1.0f;
  EXPECT_EQ(jacobianTestRank(scaled), 8);
}

TEST(JacobianTest, WellConstrainedPointPassesAndDegenerateGeometryFailsTheRank) {
  const JacobianTestSettings settings;  // normal mode before initialisation
  TwoViews views(TooN::makeVector(-0.5f, 0.0f, 0.0f));
  const TooN::Vector<3, float> point = TooN::makeVector(0.1f, -0.2f, 2.0f);
  float pixel[2];
  shiftedPixel(views, point, settings.shift, pixel);
  float error = -1.0f;
  EXPECT_TRUE(jacobianTest(views.current, views.reference, point, pixel, settings, error));
  EXPECT_LT(error, 1e-6f);

  // Zero baseline: the depth is unobservable. The gate's error is still reported.
  TwoViews still(TooN::makeVector(0.0f, 0.0f, 0.0f));
  shiftedPixel(still, point, settings.shift, pixel);
  pixel[0] += 1.0f;
  EXPECT_FALSE(jacobianTest(still.current, still.reference, point, pixel, settings, error));
  EXPECT_NEAR(error, 1.0f, 1e-3f);

  // A point on the baseline (the epipole) sees no parallax either. At exactly t/2 the shift
  // leaves it where it is, so its own pixel gives a zero error.
  const TooN::Vector<3, float> t = TooN::makeVector(0.2f, 0.0f, 2.0f);
  TwoViews forward(t);
  const TooN::Vector<3, float> middle = t / 2.0f;
  CameraModel_<float>::Vector2 projected;
  forward.current->cameraModel.projectPoint(Eigen::Vector3f(middle[0], middle[1], middle[2]),
                                           projected);
  const float exact[2] = {projected.x(), projected.y()};
  EXPECT_FALSE(jacobianTest(forward.current, forward.reference, middle, exact, settings, error));
  EXPECT_EQ(error, 0.0f);
}

// The same two views and point in a map scaled by k: with the unit scaled alike the outcome is
// that of k = 1, whether the point passes (wide baseline) or not (narrow baseline). A fixed
// unit lets the scale decide: the wide-baseline point fails at k = 10.
TEST(JacobianTest, OutcomeDoesNotDependOnTheMapScaleWhenTheUnitFollowsIt) {
  struct Geometry {
    const char* name;
    float baseline;
    bool passes;
  };
  const TooN::Vector<3, float> point = TooN::makeVector(0.1f, -0.2f, 2.0f);
  for (const Geometry& g : {Geometry{"wide", 0.5f, true}, Geometry{"narrow", 0.002f, false}}) {
    for (const float k : {0.1f, 1.0f, 3.0f, 10.0f}) {
      SCOPED_TRACE(std::string(g.name) + " k=" + std::to_string(k));
      TwoViews views(TooN::makeVector(-g.baseline * k, 0.0f, 0.0f));
      JacobianTestSettings settings;
      settings.unit = 2.0 * k;  // the scene depth
      float pixel[2];
      shiftedPixel(views, point * k, settings.shift, pixel);
      float error = -1.0f;
      EXPECT_EQ(jacobianTest(views.current, views.reference, point * k, pixel, settings, error),
                g.passes);
    }
  }
  TwoViews far(TooN::makeVector(-5.0f, 0.0f, 0.0f));
  const JacobianTestSettings fixedUnit;
  float pixel[2];
  shiftedPixel(far, point * 10.0f, fixedUnit.shift, pixel);
  float error = -1.0f;
  EXPECT_FALSE(jacobianTest(far.current, far.reference, point * 10.0f, pixel, fixedUnit, error));
}

TEST(JacobianTest, GateRejectsLargeErrorsBeforeTheRank) {
  JacobianTestSettings settings;
  settings.gate = 4.0;
  TwoViews views(TooN::makeVector(-0.5f, 0.0f, 0.0f));
  const TooN::Vector<3, float> point = TooN::makeVector(0.0f, 0.0f, 2.0f);
  float pixel[2];
  shiftedPixel(views, point, settings.shift, pixel);
  float error = 0.0f;
  pixel[1] += 1.9f;
  EXPECT_TRUE(jacobianTest(views.current, views.reference, point, pixel, settings, error));
  pixel[1] += 0.2f;
  EXPECT_FALSE(jacobianTest(views.current, views.reference, point, pixel, settings, error));
  EXPECT_NEAR(error, 2.1f * 2.1f, 1e-3f);
}

TEST(JacobianTest, DegenerateInputIsARejection) {
  const JacobianTestSettings settings;
  TwoViews views(TooN::makeVector(-0.5f, 0.0f, 0.0f));
  const float pixel[2] = {320.0f, 240.0f};
  float error = 0.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(jacobianTest(views.current, views.reference, TooN::makeVector(nan, 0.0f, 1.0f),
                            pixel, settings, error));
  EXPECT_FALSE(jacobianTest(views.current, views.reference, TooN::makeVector(0.0f, 0.0f, 0.0f),
                            pixel, settings, error));
  // An infinite prior variance (rotation mode at zero baseline) gives no information, no crash.
  JacobianTestSettings rotation;
  rotation.shift = 0.8;
  rotation.translationVariance = 1e-2 / 0.0;
  TwoViews still(TooN::makeVector(0.0f, 0.0f, 0.0f));
  EXPECT_FALSE(jacobianTest(still.current, still.reference, TooN::makeVector(0.0f, 0.0f, 2.0f),
                            pixel, rotation, error));
  // A zero variance makes the system non-finite.
  JacobianTestSettings broken;
  broken.translationVariance = 0.0;
  const TooN::Vector<3, float> point = TooN::makeVector(0.0f, 0.0f, 2.0f);
  float shifted[2];
  shiftedPixel(views, point, broken.shift, shifted);
  EXPECT_FALSE(jacobianTest(views.current, views.reference, point, shifted, broken, error));
}

TEST(RadiusLimit, SquaredRadiusIsComparedWithTheSquaredLimit) {
  const CameraModel_<float> camera = pinhole();
  const float limit = camera.maxNormalizedRadiusSquared();
  ASSERT_GT(limit, 0.0f);
  EXPECT_TRUE(insideRadiusLimit(camera, limit, 0.0f));
  EXPECT_FALSE(insideRadiusLimit(camera, std::nextafter(limit, 2.0f * limit), 0.0f));
  EXPECT_TRUE(insideRadiusLimit(camera, 0.0f, -limit));
  // The limit itself is already a squared radius; squaring it again is the rule.
  ASSERT_LT(limit, 1.0f);
  EXPECT_FALSE(insideRadiusLimit(camera, std::sqrt(limit), 0.0f));
  EXPECT_FALSE(insideRadiusLimit(camera, std::numeric_limits<float>::quiet_NaN(), 0.0f));
}

}  // namespace
}  // namespace velmar
