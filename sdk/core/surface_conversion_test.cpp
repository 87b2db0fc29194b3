#include "sdk/core/surface_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zentavio::sdk {
namespace {

struct ScaleCase {
  std::string name;
  Size<int> surface;
  Size<int> frame;
  float degrees;
  Scale2D<float> expected;
};

TEST(SurfaceConversionTest, AspectFillScaleCoversTheSurface) {
  const ScaleCase cases[] = {
      {"landscape surface, angle 0", {1920, 1080}, {640, 480}, 0.0f, {1.0f, 1.3333334f}},
      {"angle 90 takes the frame upright", {1920, 1080}, {640, 480}, 90.0f, {1.0f, 2.3703704f}},
      {"angle 270 as well", {1920, 1080}, {640, 480}, 270.0f, {1.0f, 2.3703704f}},
      {"angle 180 keeps the aspect", {1920, 1080}, {640, 480}, 180.0f, {1.0f, 1.3333334f}},
      {"89.9 is not 90", {1920, 1080}, {640, 480}, 89.9f, {1.0f, 1.3333334f}},
      {"portrait surface", {1080, 1920}, {640, 480}, 0.0f, {2.3703704f, 1.0f}},
      {"equal aspects", {1280, 720}, {1920, 1080}, 0.0f, {1.0f, 1.0f}},
  };
  for (const ScaleCase& c : cases) {
    const Scale2D<float> scale = computeAspectFillScale(c.surface, c.frame, c.degrees);
    EXPECT_NEAR(scale.x, c.expected.x, 1e-5f) << c.name;
    EXPECT_NEAR(scale.y, c.expected.y, 1e-5f) << c.name;
  }
  // A zero height gives an infinite component and nothing worse.
  EXPECT_TRUE(std::isinf(computeAspectFillScale({1920, 0}, {640, 480}, 0.0f).y));
  EXPECT_TRUE(std::isinf(computeAspectFillScale({1920, 1080}, {640, 0}, 0.0f).x));
}

TEST(SurfaceConversionTest, PointsMapBetweenSurfaceAndFrame) {
  // Equal sizes at angle 0: the centre stays, and every point comes back within a pixel.
  EXPECT_EQ(convertScreenToCameraFramePoint({640, 360}, {1280, 720}, {1280, 720}, 0.0f),
            Point<int>(640, 360));

  // The tolerance is one frame pixel measured on the surface (a surface pixel when the sizes
  // are equal).
  struct Case {
    Size<int> surface;
    Size<int> frame;
    float degrees;
    float tolerance;
  };
  const Case cases[] = {{{1280, 720}, {1280, 720}, 0.0f, 1.0f},
                        {{1920, 1080}, {640, 480}, 0.0f, 3.0f},
                        {{1080, 1920}, {640, 480}, 90.0f, 4.0f},
                        {{1920, 1080}, {640, 480}, 180.0f, 3.0f}};
  for (const Case& c : cases) {
    for (const Point<int> point : {Point<int>(0, 0), Point<int>(17, 903), Point<int>(700, 500),
                                   Point<int>(c.surface.width - 1, c.surface.height - 1)}) {
      const Point<int> inFrame =
          convertPointBetweenSurfaceAndCameraFrame(point, c.surface, c.frame, c.degrees, true);
      const Point<int> back =
          convertPointBetweenSurfaceAndCameraFrame(inFrame, c.frame, c.surface, c.degrees, false);
      EXPECT_NEAR(back.x, point.x, c.tolerance) << c.degrees << " " << point.x << "," << point.y;
      EXPECT_NEAR(back.y, point.y, c.tolerance) << c.degrees << " " << point.x << "," << point.y;
    }
  }

  // Angle 180 turns the surface's top-left corner into the frame's bottom-right corner region.
  const Point<int> turned = convertScreenToCameraFramePoint({0, 0}, {1280, 720}, {1280, 720}, 180);
  EXPECT_EQ(turned, Point<int>(1280, 720));
}

TEST(SurfaceConversionTest, OutOfRangeResultsSaturateOrBecomeZero) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // A point at the end of the int range lands far beyond it after scaling.
  const Point<int> far =
      convertScreenToCameraFramePoint({kMax, kMin}, {1280, 720}, {2560, 1440}, 0.0f);
  EXPECT_EQ(far, Point<int>(kMax, kMin));
  // A zero-sized source divides by zero: NaN coordinates become 0, infinite ones saturate.
  const Point<int> fromNothing = convertScreenToCameraFramePoint({0, 0}, {0, 0}, {640, 480}, 0);
  EXPECT_EQ(fromNothing, Point<int>(0, 0));
  const Point<int> offNothing = convertScreenToCameraFramePoint({5, 5}, {0, 0}, {640, 480}, 0);
  EXPECT_TRUE(offNothing.x == 0 || offNothing.x == kMax || offNothing.x == kMin);
  EXPECT_TRUE(offNothing.y == 0 || offNothing.y == kMax || offNothing.y == kMin);
}

}  // namespace
}  // namespace zentavio::sdk
