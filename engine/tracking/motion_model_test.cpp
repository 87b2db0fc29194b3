#include "engine/tracking/motion_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmar {
namespace {

using Pose = TooN::SE3<float>;
using Motion = TooN::Vector<6, float>;

Pose poseAt(float x, float y, float z) {
  return Pose(TooN::SO3<float>(), TooN::makeVector(x, y, z));
}

// One tracked frame: predict from the last pose, then report where the camera really was.
void trackFrame(MotionModel& model, Pose& tracked, const Motion& motion) {
  Pose predicted = tracked;
  model.predict(predicted, 0, 1);
  tracked = Pose::exp(motion) * tracked;
  model.update(tracked);
}

TEST(MotionModel, AfterResetTheFirstFramePredictsNoMotion) {
  MotionModel model;
  Pose tracked = poseAt(0.1f, -0.2f, 2.0f);
  for (int frame = 0; frame < 5; ++frame) {
    trackFrame(model, tracked, TooN::makeVector(0.01f, 0.0f, 0.02f, 0.0f, 0.03f, 0.0f));
  }
  ASSERT_GT(model.velocityNorm(), 0.0);
  ASSERT_GT(model.averageMotion(), 0.0);

  model.reset();
  Pose predicted = tracked;
  model.predict(predicted, 123456, 1000);
  EXPECT_NEAR(norm((predicted * tracked.inverse()).ln()), 0.0f, 1e-6f);

  model.update(Pose::exp(TooN::makeVector(0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f)) * tracked);
  EXPECT_EQ(norm(model.velocity()), 0.0f);
  EXPECT_EQ(model.historyCount(), 1);
  EXPECT_EQ(model.historyIndex(), 1);
  EXPECT_EQ(model.averageMotion(), 0.0);
}

TEST(MotionModel, ConstantMotionSettlesAtNineElevenths) {
  struct Case {
    std::string what;
    Motion motion;
  };
  const std::vector<Case> cases = {
      {"translation", TooN::makeVector(0.02f, -0.01f, 0.03f, 0.0f, 0.0f, 0.0f)},
      {"rotation", TooN::makeVector(0.0f, 0.0f, 0.0f, 0.01f, 0.02f, -0.015f)},
      {"screw", TooN::makeVector(0.01f, 0.02f, -0.01f, 0.005f, -0.01f, 0.02f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MotionModel model;
    Pose tracked = poseAt(0.0f, 0.0f, 1.0f);
    for (int frame = 0; frame < 60; ++frame) trackFrame(model, tracked, c.motion);
    const Motion expected = c.motion * (0.9f / 1.1f);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(model.velocity()[i], expected[i], 1e-5f) << i;
    EXPECT_NEAR(model.velocityNorm(), norm(expected), 1e-5);

    // The prediction now runs ahead by the settled velocity.
    Pose predicted = tracked;
    model.predict(predicted, 0, 1);
    EXPECT_NEAR(norm((predicted * tracked.inverse()).ln() - expected), 0.0f, 1e-5f);
  }
}

TEST(MotionModel, MagnitudeDividesTheTranslationByTheReferenceDepth) {
  // The translation 0.02 per frame seen at depth 4 (camera 3 in front of the target plane's
  // (0, 0, 1)) counts as 0.005; the rotation counts as it is.
  const Motion motion = TooN::makeVector(0.02f, 0.0f, 0.0f, 0.0f, 0.0f, 0.01f);
  MotionModel model;
  Pose tracked = poseAt(0.0f, 0.0f, 3.0f);
  std::vector<double> magnitudes;
  for (int frame = 0; frame < 12; ++frame) {
    trackFrame(model, tracked, motion);
    magnitudes.push_back(model.motionMagnitude());
    // The pure x translation and the rotation about z keep the depth at 4.
    ASSERT_NEAR(model.referenceDepth(), 4.0, 1e-4);
    const TooN::Vector<6, float>& v = model.velocity();
    const double expected = std::hypot(v[0] / 4.0, v[5]);
    EXPECT_NEAR(model.motionMagnitude(), expected, 1e-6);
  }
  EXPECT_EQ(model.historyCount(), 10);
  EXPECT_EQ(model.historyIndex(), 2);
  double lastTen = 0.0;
  for (std::size_t i = 2; i < 12; ++i) lastTen += magnitudes[i];
  EXPECT_NEAR(model.averageMotion(), lastTen / 10.0, 1e-9);
}

TEST(MotionModel, ZeroReferenceDepthCountsTheTranslationUndivided) {
  // A map's camera at the world origin: the reference point (0, 0, 0) has depth 0, which must
  // not turn the average motion infinite or NaN.
  const Motion motion = TooN::makeVector(0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  MotionModel model(/*useUnitDepthReference=*/false);
  EXPECT_EQ(model.referencePoint()[2], 0.0f);
  for (int frame = 0; frame < 4; ++frame) {
    // The camera keeps returning to the origin before each prediction.
    Pose tracked = poseAt(0.0f, 0.0f, 0.0f);
    model.predict(tracked, 0, 1);
    ASSERT_EQ(model.referenceDepth(), 0.0);
    model.update(Pose::exp(motion));
  }
  EXPECT_TRUE(std::isfinite(model.averageMotion()));
  EXPECT_NEAR(model.motionMagnitude(), model.velocityNorm(), 1e-12);
  EXPECT_GT(model.averageMotion(), 0.0);
}

}  // namespace
}  // namespace velmar
