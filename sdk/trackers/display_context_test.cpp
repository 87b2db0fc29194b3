/*
 * Pins down the display matrices by changing one input at a time while the others stay neutral, so
 * a failure points to the rotation, the mirror or the order of the factors.
 */
#include "sdk/trackers/display_context.h"

#include <gtest/gtest.h>

namespace zentavio::universal_sdk {
namespace {

constexpr float kTolerance = 1e-6f;

TEST(DisplayMatrixTest, BackCameraWithoutRotationIsTheIdentityAndRotatedIsRxMinus90) {
  const sdk::Matrix4 identity;
  const DisplayContext back{0.0f, 1};
  const sdk::Matrix4 display = displayMatrix(back, identity, identity);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(display.elementAt(i), identity.elementAt(i), kTolerance);
  const sdk::Matrix4 rotated = rotatedDisplayMatrix(back, identity, identity);
  // For Rx(-90) the entry (1, 2) is -sin(-90) = 1 and (2, 1) is sin(-90) = -1.
  EXPECT_NEAR(rotated.at(1, 2), 1.0f, kTolerance);
  EXPECT_NEAR(rotated.at(2, 1), -1.0f, kTolerance);
  EXPECT_NEAR(rotated.at(1, 1), 0.0f, kTolerance);
}

TEST(DisplayMatrixTest, TheFrontCameraMirrorsY) {
  const sdk::Matrix4 identity;
  EXPECT_NEAR(displayMatrix({0.0f, 2}, identity, identity).at(1, 1), -1.0f, kTolerance);
  EXPECT_NEAR(displayMatrix({0.0f, 0}, identity, identity).at(1, 1), 1.0f, kTolerance);
}

TEST(DisplayMatrixTest, ADisplayAngleOf90TurnsXIntoMinusY) {
  const sdk::Matrix4 identity;
  const sdk::Matrix4 display = displayMatrix({90.0f, 1}, identity, identity);
  // The image of (1, 0, 0) is the first column.
  EXPECT_NEAR(display.at(0, 0), 0.0f, kTolerance);
  // The angle is negated before use, so 90 gives sin(-90) = -1 here.
  EXPECT_NEAR(display.at(1, 0), -1.0f, kTolerance);
  EXPECT_NEAR(display.at(2, 0), 0.0f, kTolerance);
}

TEST(DisplayMatrixTest, TheProductTakesViewThenModel) {
  sdk::Matrix4 view;
  view.translate(1.0f, 2.0f, 3.0f);
  sdk::Matrix4 model;
  model.rotateX(30.0f);
  const sdk::Matrix4 display = displayMatrix({0.0f, 1}, view, model);
  // The order shows in the translation: view times model keeps (1, 2, 3), while the reverse would
  // turn it to about (1, 0.23, 3.60).
  const sdk::Matrix4 expected = view.multiply(model);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(display.elementAt(i), expected.elementAt(i), kTolerance);
}

}  // namespace
}  // namespace zentavio::universal_sdk
