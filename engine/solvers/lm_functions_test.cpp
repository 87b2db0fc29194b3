#include "engine/solvers/lm_functions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmar {
namespace {

TEST(LMFunctionsTest, AcceptedRadiusFollowsTheGainRatio) {
  struct Case {
    float rho;
    float radius;
    float expected;
  };
  const Case cases[] = {
      {0.5f, 10.0f, 10.0f},          // model and cost agree as the ratio is defined here
      {1.0f, 10.0f, 30.0f},          // capped factor 1/3
      {0.25f, 9.0f, 9.0f / 1.125f},  // 1 - (-0.5)^3 = 1.125
      {0.0f, 9.0f, 4.5f},            // 1 - (-1)^3 = 2
      {1.0f, 1e15f, 1e15f},          // capped at the maximum radius
      {0.5f, std::nanf(""), 1e15f},  // a NaN radius becomes the maximum as well
  };
  for (const Case& c : cases) {
    LMFunctions<float> controller;
    controller.radiusDivisor = 8.0f;
    EXPECT_FLOAT_EQ(controller.acceptedRadius(c.rho, c.radius), c.expected) << c.rho;
    EXPECT_EQ(controller.radiusDivisor, 2.0f);
  }
  LMFunctions<float> halving;
  halving.settings.scaleRadiusByGain = false;
  EXPECT_EQ(halving.acceptedRadius(1.0f, 10.0f), 5.0f);
}

TEST(LMFunctionsTest, InvalidStepsShrinkTheRadiusUntilTheLimit) {
  LMFunctions<float> controller;
  controller.reset();
  float radius = 1.0f;
  const float expectedRadii[] = {0.5f, 0.125f, 0.015625f, 0.0009765625f};
  for (float expected : expectedRadii) {
    ASSERT_TRUE(controller.checkStep(0.0f));
    radius = controller.rejectedRadius(radius);
    EXPECT_EQ(radius, expected);  // divided by 2, 4, 8, 16 in turn
  }
  EXPECT_FALSE(controller.checkStep(std::nanf("")));  // the fifth ends the run
  EXPECT_EQ(controller.invalidStepCount, 5);

  // Positive finite changes are fine; a gain ratio on a positive change resets the count.
  EXPECT_TRUE(controller.checkStep(1.0f));
  EXPECT_FALSE(controller.checkStep(INFINITY));
  controller.gainRatio(0.0f, 1.0f);
  EXPECT_EQ(controller.invalidStepCount, 0);
}

TEST(LMFunctionsTest, NonMonotonicReferenceCanAcceptACostIncrease) {
  LMFunctions<float> controller;
  controller.reset();
  controller.settings.maxNonMonotonicSteps = 0;
  controller.currentCost = controller.referenceCost = controller.minimumCost =
      controller.candidateCost = 10.0f;
  // A decrease to 6 with a model change of 8: plain ratio 0.5.
  EXPECT_FLOAT_EQ(controller.gainRatio(6.0f, 8.0f), 0.5f);
  controller.stepAccepted(6.0f, 8.0f);
  controller.currentCost = 6.0f;
  EXPECT_EQ(controller.minimumCost, 6.0f);
  EXPECT_EQ(controller.referenceCost, 6.0f);  // follows every new minimum with limit 0

  LMFunctions<float> monotonic;
  monotonic.reset();
  monotonic.settings.nonMonotonicSteps = false;
  monotonic.currentCost = 6.0f;
  monotonic.referenceCost = 100.0f;
  EXPECT_FLOAT_EQ(monotonic.gainRatio(7.0f, 2.0f), -0.5f);
  monotonic.referenceModelChange = 0.0f;
  monotonic.settings.nonMonotonicSteps = true;
  EXPECT_FLOAT_EQ(monotonic.gainRatio(7.0f, 2.0f), 46.5f);

  LMFunctions<float> byCost;
  byCost.settings.acceptByGainRatio = false;
  byCost.currentCost = 5.0f;
  EXPECT_FALSE(byCost.accepts(100.0f, 5.0f));  // equal cost is rejected
  EXPECT_TRUE(byCost.accepts(-1.0f, 4.0f));
  EXPECT_FALSE(byCost.accepts(0.0f, std::nanf("")));
}

}  // namespace
}  // namespace velmar
