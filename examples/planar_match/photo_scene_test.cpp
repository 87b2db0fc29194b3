#include "examples/planar_match/photo_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "engine/foundation/image/image_library_bridge.h"
#include "examples/planar_match/planar_match.h"
#include "examples/planar_match/synthetic_scene.h"

namespace planar_match {
namespace {

TEST(PhotoSceneTest, ViewsWithoutSlantAreSimilaritiesAboutTheSceneCentre) {
  const ViewCase view = {"rotation", 0.5, 90.0, 0.0};
  const std::array<double, 9> H = viewHomography(view, 200, 100, 640, 480, 3.0, -2.0);
  // The target's centre lands on the scene's centre plus the shift.
  const auto centre = mapPoint(H, 100.0, 50.0);
  EXPECT_NEAR(centre[0], 323.0, 1e-9);
  EXPECT_NEAR(centre[1], 238.0, 1e-9);
  // Target x runs down the scene at half scale (90 degrees, y down).
  const auto right = mapPoint(H, 200.0, 50.0);
  EXPECT_NEAR(right[0], 323.0, 1e-9);
  EXPECT_NEAR(right[1], 288.0, 1e-9);
}

TEST(PhotoSceneTest, SlantShowsTheTopEdgeFartherAndTheCentreLineAtFocalOverDistance) {
  const ViewCase view = {"slant", 1.0, 0.0, 60.0};
  const int w = 400, h = 300, sceneWidth = 640, sceneHeight = 480;
  const std::array<double, 9> H = viewHomography(view, w, h, sceneWidth, sceneHeight, 0.0, 0.0);
  const double focal = 0.5 * sceneWidth / std::tan(std::numbers::pi / 6.0);
  const auto topLeft = mapPoint(H, 0, 0), topRight = mapPoint(H, w, 0);
  const auto bottomLeft = mapPoint(H, 0, h), bottomRight = mapPoint(H, w, h);
  const auto centreLeft = mapPoint(H, 0, 0.5 * h), centreRight = mapPoint(H, w, 0.5 * h);
  // On the centre line the plane is at twice its width: w pixels look focal / 2 wide.
  EXPECT_NEAR(centreRight[0] - centreLeft[0], 0.5 * focal, 1e-6);
  EXPECT_NEAR(centreLeft[1], 0.5 * sceneHeight, 1e-9);
  // The top edge lies at depth 2w + (h / 2) sin 60, the bottom edge nearer by as much.
  const double s = std::sin(std::numbers::pi / 3.0);
  EXPECT_NEAR(topRight[0] - topLeft[0], focal * w / (2.0 * w + 0.5 * h * s), 1e-6);
  EXPECT_NEAR(bottomRight[0] - bottomLeft[0], focal * w / (2.0 * w - 0.5 * h * s), 1e-6);
  EXPECT_LT(topLeft[1], bottomLeft[1]);
}

TEST(PhotoSceneTest, DrawingAveragesOverEachPixelAndKeepsTheRest) {
  velmar::Layer<unsigned char> target(20, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) *target.pixelAddress(x, y) = 200;
  }
  velmar::Layer<unsigned char> scene(40, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) *scene.pixelAddress(x, y) = 40;
  }
  // The target shifted by (10, 10.5): its area covers x 9.5..29.5 and y 10..30 of the scene.
  drawTargetAveraged(target, {1, 0, 10, 0, 1, 10.5, 0, 0, 1}, scene);
  EXPECT_EQ(*scene.pixelAddress(20, 20), 200);  // inside
  EXPECT_EQ(*scene.pixelAddress(5, 5), 40);     // outside, untouched
  EXPECT_EQ(*scene.pixelAddress(20, 35), 40);
  // Row 10 spans y 9.5..10.5, half of it on the target: the mean of 40 and 200.
  EXPECT_EQ(*scene.pixelAddress(20, 10), 120);
  EXPECT_EQ(*scene.pixelAddress(9, 20), 40);
  EXPECT_EQ(*scene.pixelAddress(10, 20), 200);
}

TEST(PhotoSceneTest, AffineDrawingMatchesTheGeneralOneWithinAGreyLevel) {
  // A textured target (a photograph's grey crop) under maps that squeeze, shear, turn, reduce
  // and flip, with the target partly outside the scene; pixels the target does not reach keep
  // the scene's value.
  velmar::Layer<unsigned char> decoded, target;
  ASSERT_TRUE(velmar::loadImageFile(PLANAR_MATCH_SOURCE_DIR "/astronaut_crop.png", decoded));
  toGrey(decoded, target);
  const std::array<double, 6> maps[] = {
      {1.0, 0.0, 8.25, 0.0, 0.5, 8.0},          // squeezed along y
      {0.75, 0.25, 20.0, 0.25, 0.75, 8.0},      // squeezed along the diagonal
      {0.5, 0.0, 8.25, 0.0, 0.5, 8.25},         // reduced
      {0.6, -0.5, 60.0, 0.5, 0.6, -10.0},       // turned, reduced, partly outside
      {-1.0, 0.0, 120.0, 0.0, 1.0, 3.0},        // flipped
  };
  for (const auto& A : maps) {
    for (const int samples : {1, 2, 4}) {
      velmar::Layer<unsigned char> general(150, 120), affine(150, 120);
      for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 150; ++x) {
          *general.pixelAddress(x, y) = *affine.pixelAddress(x, y) =
              static_cast<unsigned char>((x * 7 + y * 3) % 256);
        }
      }
      drawTargetAveraged(target, {A[0], A[1], A[2], A[3], A[4], A[5], 0, 0, 1}, general, samples);
      drawTargetAffine(target, A, affine, samples);
      int largest = 0, drawn = 0;
      for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 150; ++x) {
          const int a = *general.pixelAddress(x, y), b = *affine.pixelAddress(x, y);
          largest = std::max(largest, std::abs(a - b));
          drawn += a != (x * 7 + y * 3) % 256;
        }
      }
      EXPECT_LE(largest, 1) << "map " << A[0] << " " << A[1] << ", samples " << samples;
      EXPECT_GT(drawn, 1000) << "map " << A[0] << " " << A[1];
    }
  }
  // A map that cannot be inverted draws nothing.
  velmar::Layer<unsigned char> scene(20, 20);
  std::memset(scene.data, 7, 400);
  drawTargetAffine(target, {1.0, 2.0, 0.0, 0.5, 1.0, 0.0}, scene, 2);
  EXPECT_EQ(std::count(scene.data, scene.data + 400, 7), 400);
}

TEST(PhotoSceneTest, BlurKeepsFlatImagesAndSpreadsAPointEvenly) {
  velmar::Layer<unsigned char> image(21, 21);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 21; ++x) *image.pixelAddress(x, y) = 90;
  }
  gaussianBlur(image, 1.0);
  EXPECT_EQ(*image.pixelAddress(0, 0), 90);
  EXPECT_EQ(*image.pixelAddress(10, 10), 90);

  velmar::Layer<unsigned char> point(21, 21);
  *point.pixelAddress(10, 10) = 255;
  gaussianBlur(point, 1.0);
  // Peak 255 / (2 pi) of a unit Gaussian, the same at equal distances, zero beyond the kernel.
  EXPECT_NEAR(*point.pixelAddress(10, 10), 255.0 / (2.0 * std::numbers::pi), 1.0);
  EXPECT_EQ(*point.pixelAddress(9, 10), *point.pixelAddress(11, 10));
  EXPECT_EQ(*point.pixelAddress(10, 9), *point.pixelAddress(9, 10));
  EXPECT_EQ(*point.pixelAddress(10, 14), 0);
}

TEST(PhotoSceneTest, CoverImageFillsTheSizeFromTheCentre) {
  // A 40 x 20 ramp covering 20 x 20: scale 1, the middle 20 columns.
  velmar::Layer<unsigned char> ramp(40, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) *ramp.pixelAddress(x, y) = static_cast<unsigned char>(5 * x);
  }
  const velmar::Layer<unsigned char> covered = coverImage(ramp, 20, 20);
  ASSERT_EQ(covered.width, 20);
  ASSERT_EQ(covered.height, 20);
  EXPECT_EQ(*covered.pixelAddress(0, 0), 50);
  EXPECT_EQ(*covered.pixelAddress(19, 19), 145);
}

}  // namespace
}  // namespace planar_match
