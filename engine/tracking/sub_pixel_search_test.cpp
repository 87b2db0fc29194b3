/*
 * Checks which inputs the sub-pixel search refuses, where it converges, how it stops and how it
 * treats window edges. Scenes are drawn from one formula at shifted coordinates, or resampled from
 * a photograph, so the true displacement is known in advance. Except for the last test, the cases
 * go through the local track helper and look at the returned flag, the final subPixPos or both.
 * The last test calls both public forms on strided views and compares their results bit by bit.
 */
#include "engine/tracking/sub_pixel_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using tracking_test::loadGreyPhoto;
using tracking_test::randomImage;
using tracking_test::sampleBilinear;
using Point = TooN::Vector<2, float>;
using Region = zentavio::sdk::Rectangle<int>;

struct Gradients {
  Layer<short> x, y;
};

// Both layers get the image's size before the call. They hold the raw 16-bit responses; the search
// applies its own scale of 1 / 8160.
Gradients scharr(const Layer<unsigned char>& image) {
  Gradients g{Layer<short>(image.width, image.height), Layer<short>(image.width, image.height)};
  cmp::ComputeEngine::scharrGradients(image, g.x, g.y);
  return g;
}

// A smooth, textured scene sampled at (x - shiftX, y - shiftY): what is at p in the unshifted
// image is at p + shift here.
Layer<unsigned char> smoothScene(int width, int height, float shiftX, float shiftY) {
  Layer<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = x - shiftX, v = y - shiftY;
      // The amplitudes add up to 115, so values stay within 13 to 243 and the cast to a byte
      // cannot wrap.
      const double value = 128.0 + 50.0 * std::sin(0.31 * u + 0.17 * v) +
                           45.0 * std::cos(0.23 * v - 0.13 * u) + 20.0 * std::sin(0.11 * (u + v));
      image.row(y)[x] = static_cast<unsigned char>(std::lround(value));
    }
  }
  return image;
}

// Only the side is set here; the other values are the struct's defaults, so changing a default
// changes what these tests exercise.
SubPixelSearchParameters trackerParameters(int side) {
  SubPixelSearchParameters parameters;
  parameters.patchSide = side;
  return parameters;  // (side, 20, 0.05, -4, -10, 1)
}

bool track(TrackingPoint& point, const Layer<unsigned char>& templateImage,
           const Layer<unsigned char>& searchImage, const Gradients& gradients, Point at,
           const SubPixelSearchParameters& parameters, const Region* region = nullptr) {
  return trackPointSubPixel(point, templateImage, searchImage, at, gradients.x, gradients.y,
                            parameters, region);
}

// Each case must be refused before the first step, so the point has to keep its start value
// exactly.
TEST(SubPixelSearch, FlatTemplatesAndWindowsOutsideTheRegionLeaveThePointUntouched) {
  const Layer<unsigned char> flat(40, 40, std::vector<unsigned char>(1600, 90).data());
  const Layer<unsigned char> scene = smoothScene(40, 40, 0.0f, 0.0f);
  const Region inner(10, 10, 20, 20);
  struct Case {
    std::string what;
    const Layer<unsigned char>* image;
    Point at;
    int side;
    const Region* region;
  };
  // With side 8 the window origin is the centre minus 3.5. The left case starts at -0.1, the right
  // one at 32 and ends at 40, which is not below 40, and the region case starts at 8.5, before 10.
  // Sides 40 and 0 already fail the size check.
  const std::vector<Case> cases = {
      {"constant grey", &flat, TooN::makeVector(20.0f, 20.0f), 8, nullptr},
      {"template left of the image", &scene, TooN::makeVector(3.4f, 20.0f), 8, nullptr},
      // The template reads one pixel right of its window: x + n must stay below the edge.
      {"template touching the right edge", &scene, TooN::makeVector(35.5f, 20.0f), 8, nullptr},
      {"template outside the region", &scene, TooN::makeVector(12.0f, 20.0f), 8, &inner},
      {"template off the image by NaN", &scene, TooN::makeVector(NAN, 20.0f), 8, nullptr},
      {"patch as wide as the image", &scene, TooN::makeVector(20.0f, 20.0f), 40, nullptr},
      {"empty patch", &scene, TooN::makeVector(20.0f, 20.0f), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Gradients gradients = scharr(*c.image);
    TrackingPoint point;
    // A side 8 window starting here at (17.5, 15.5) fits both the scene and the inner region, so a
    // refusal comes from the template and not from the search window.
    point.subPixPos = TooN::makeVector(21.0f, 19.0f);
    EXPECT_FALSE(
        track(point, *c.image, scene, gradients, c.at, trackerParameters(c.side), c.region));
    // Exact comparison is right here: the value must not have been written at all, not merely be
    // close.
    EXPECT_EQ(point.subPixPos[0], 21.0f);
    EXPECT_EQ(point.subPixPos[1], 19.0f);
  }
}

// The shift's squared length is 0.09 + 0.04 = 0.13, above the threshold of 0.05, so a first step
// of about the full shift does not yet end the search.
TEST(SubPixelSearch, ConvergesOnAKnownShift) {
  const Layer<unsigned char> templateImage = smoothScene(64, 48, 0.0f, 0.0f);
  const Layer<unsigned char> searchImage = smoothScene(64, 48, 0.3f, -0.2f);
  const Gradients gradients = scharr(templateImage);
  // Sides 8 and 12 take the vector path, side 9 the scalar one.
  for (int side : {8, 9, 12}) {
    // For side 8 these centres give window origins at half, whole and quarter pixels, so different
    // bilinear weights come into play.
    for (const Point& at : {TooN::makeVector(20.0f, 15.0f), TooN::makeVector(40.5f, 30.5f),
                            TooN::makeVector(31.25f, 22.75f)}) {
      SCOPED_TRACE(testing::Message() << "side " << side << " at " << at);
      TrackingPoint point;
      point.subPixPos = at;
      ASSERT_TRUE(track(point, templateImage, searchImage, gradients, at, trackerParameters(side)));
      // The tolerance is finer than the 0.22 pixel step that ends the search, because the last
      // step is still applied.
      EXPECT_NEAR(point.subPixPos[0], at[0] + 0.3f, 0.05f);
      EXPECT_NEAR(point.subPixPos[1], at[1] - 0.2f, 0.05f);
    }
  }
}

// Real texture includes weak patches, so this test counts successes instead of demanding one at
// every point.
TEST(SubPixelSearch, FollowsPointsOfAShiftedPhotograph) {
  const Layer<unsigned char> photo = loadGreyPhoto("gravel.png");
  ASSERT_GT(photo.width, 200);
  // A blurred crop, and the same crop moved by (0.6, -0.35) through bilinear resampling.
  Layer<unsigned char> blurred(photo.width, photo.height);
  Layer<unsigned char> source = photo;
  cmp::ComputeEngine::gaussianBlur(source, blurred);
  const int width = 160, height = 120, left = 150, top = 100;
  const float shiftX = 0.6f, shiftY = -0.35f;
  Layer<unsigned char> templateImage(width, height), searchImage(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      templateImage.row(y)[x] = blurred.row(top + y)[left + x];
      double value = 0.0;
      // Reading at x - shiftX moves the content by +shiftX: what the template shows at 20 appears
      // at 20.6 in the search image.
      ASSERT_TRUE(sampleBilinear(blurred, left + x - shiftX, top + y - shiftY, value));
      searchImage.row(y)[x] = static_cast<unsigned char>(std::lround(value));
    }
  }
  const Gradients gradients = scharr(templateImage);

  int tried = 0, found = 0, accurate = 0;
  // The margin of 12 keeps side 8 windows well inside the crop. The grid has 17 columns and 12
  // rows, 204 points, so more than 153 must be found.
  for (int y = 12; y < height - 12; y += 8) {
    for (int x = 12; x < width - 12; x += 8) {
      const Point at = TooN::makeVector(static_cast<float>(x), static_cast<float>(y));
      TrackingPoint point;
      point.subPixPos = at;
      ++tried;
      // A refused point still counts as tried, but not towards accuracy.
      if (!track(point, templateImage, searchImage, gradients, at, trackerParameters(8))) {
        continue;
      }
      ++found;
      // Distance to the true position, in pixels, not the length of the movement.
      const float error =
          std::hypot(point.subPixPos[0] - (at[0] + shiftX), point.subPixPos[1] - (at[1] + shiftY));
      if (error < 0.1f) ++accurate;
    }
  }
  // Flat patches are refused by the tensor tests; what is found is found accurately.
  EXPECT_GT(found, tried * 3 / 4);
  // Integer division rounds the limit down: 185 points found would require 166 accurate ones.
  EXPECT_GE(accurate, found * 9 / 10);
}

// Needs a step that is exactly reversed, which natural images do not offer, so image and gradients
// are made by hand and the gradients are not those of the ramp.
TEST(SubPixelSearch, AStepThatUndoesThePreviousEndsHalfWay) {
  // A diagonal ramp I = 4 (x + y) + 8 against itself, with gradients 128 + 128 (-1)^x and
  // 128 + 128 (-1)^y: over an 8 x 8 window at integer position the residual is constant and
  // the step along the diagonal is exactly k * offset, k = 2 a g / (255 (2 g^2 + r^2)), a = 4,
  // g = r = 128 / 8160. With stepScale 2 / k every step flips the offset: from
  // (-0.2, -0.2) the steps are (+0.4, +0.4) and (-0.4, -0.4).
  const int size = 30;
  Layer<unsigned char> ramp(size, size);
  Gradients gradients{Layer<short>(size, size), Layer<short>(size, size)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // The largest value is 4 * (29 + 29) + 8 = 240, so the ramp never wraps, which would break
      // the constant residual.
      ramp.row(y)[x] = static_cast<unsigned char>(4 * (x + y) + 8);
      // The alternation keeps the tensor invertible. With constant, equal gradients a, b and cc
      // would be the same and the determinant zero; the alternating part adds to a and cc but
      // cancels out in b.
      gradients.x.row(y)[x] = static_cast<short>(x % 2 == 0 ? 256 : 0);
      gradients.y.row(y)[x] = static_cast<short>(y % 2 == 0 ? 256 : 0);
    }
  }
  const double g = 128.0 / 8160.0, r = 128.0 / 8160.0;
  // Comes to 2/3, so stepScale becomes 3: an offset of 0.2 gives a plain step of 0.133 and a
  // scaled one of 0.4, twice the offset.
  const double k = 2.0 * 4.0 * g / (255.0 * (2.0 * g * g + r * r));
  SubPixelSearchParameters parameters = trackerParameters(8);
  parameters.stepScale = static_cast<float>(2.0 / k);
  // The steps have squared length 0.16 + 0.16 = 0.32, far above this, so convergence cannot end
  // the search before the oscillation test does.
  parameters.convergenceThreshold = 0.01f;

  // The origin must be whole. At half pixels the bilinear read would average 256 and 0 to 128
  // everywhere, and the template would be refused.
  const Point at = TooN::makeVector(13.5f, 12.5f);  // window origin (10, 9)
  TrackingPoint point;
  point.subPixPos = at - TooN::makeVector(0.2f, 0.2f);
  EXPECT_TRUE(track(point, ramp, ramp, gradients, at, parameters));
  // Positions at - 0.2, at + 0.2, at - 0.2: the middle of the last two is `at`.
  EXPECT_NEAR(point.subPixPos[0], at[0], 1e-3f);
  EXPECT_NEAR(point.subPixPos[1], at[1], 1e-3f);

  // With one step allowed the search stops after the first, overshooting one.
  parameters.maxIterations = 1;
  // The point must be set back, since the first run moved it. In a single iteration there is no
  // previous step to compare with, so the result stays at the overshoot.
  point.subPixPos = at - TooN::makeVector(0.2f, 0.2f);
  EXPECT_TRUE(track(point, ramp, ramp, gradients, at, parameters));
  EXPECT_NEAR(point.subPixPos[0], at[0] + 0.2f, 1e-3f);
  EXPECT_NEAR(point.subPixPos[1], at[1] + 0.2f, 1e-3f);
}

// Separates the two edge rules: a window that is read must end strictly before the edge, while the
// final window may touch it.
TEST(SubPixelSearch, RegionEdgesOfTheFinalAndTheSearchWindows) {
  const Layer<unsigned char> scene = smoothScene(48, 48, 0.0f, 0.0f);
  const Gradients gradients = scharr(scene);
  // The template window, from 16.5 to 24.5, fits in every case, so only the start position and the
  // number of steps decide the outcome.
  const Point at = TooN::makeVector(20.0f, 20.0f);
  const Region region(0, 0, 40, 40);
  struct Case {
    std::string what;
    Point start;
    int maxIterations;
    bool expected;
  };
  // Side 8: the window origin is subPixPos - 3.5, so x = 35.5 puts its right edge at 40.
  const std::vector<Case> cases = {
      {"right edge on the region's, no steps", TooN::makeVector(35.5f, 20.0f), 0, true},
      {"right edge on the region's, steps", TooN::makeVector(35.5f, 20.0f), 20, false},
      {"bottom edge past the region's, no steps", TooN::makeVector(20.0f, 35.6f), 0, false},
      {"left edge before the region's, no steps", TooN::makeVector(3.4f, 20.0f), 0, false},
      {"inside, no steps", TooN::makeVector(21.0f, 19.0f), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubPixelSearchParameters parameters = trackerParameters(8);
    parameters.maxIterations = c.maxIterations;
    TrackingPoint point;
    point.subPixPos = c.start;
    // Start (35.5, 20) gives origin 32 and right edge 40. Without steps 40 <= 40 passes; with
    // steps the search window needs 40 < 40 and is refused. Start 35.6 ends at 40.1, and 3.4
    // begins at -0.1.
    EXPECT_EQ(track(point, scene, scene, gradients, at, parameters, &region), c.expected);
    EXPECT_EQ(point.subPixPos[0], c.start[0]);  // no step was taken
    EXPECT_EQ(point.subPixPos[1], c.start[1]);
  }
}

TEST(SubPixelSearch, WindowsStayInsideImagesSmallerThanTheRegion) {
  // A region larger than both images (and a search image smaller than the template) must
  // refuse windows the images do not hold instead of reading past them.
  const Layer<unsigned char> templateImage = smoothScene(40, 40, 0.0f, 0.0f);
  const Layer<unsigned char> searchImage = smoothScene(24, 24, 0.0f, 0.0f);
  const Gradients gradients = scharr(templateImage);
  // Spans -10 to 90, so the region alone would admit all three windows below; only the clipping to
  // the images refuses them.
  const Region wide(-10, -10, 100, 100);
  TrackingPoint point;
  point.subPixPos = TooN::makeVector(21.0f, 21.0f);  // window 17.5 .. 25.5: past 24
  EXPECT_FALSE(track(point, templateImage, searchImage, gradients, TooN::makeVector(20.0f, 20.0f),
                     trackerParameters(8), &wide));
  point.subPixPos = TooN::makeVector(2.0f, 10.0f);  // window starts at -1.5
  EXPECT_FALSE(track(point, templateImage, searchImage, gradients, TooN::makeVector(20.0f, 20.0f),
                     trackerParameters(8), &wide));
  // Here the template window fails: 33.5 to 41.5 passes the template's width of 40. The start
  // position is not consulted, so the point needs no reset.
  EXPECT_FALSE(track(point, templateImage, searchImage, gradients, TooN::makeVector(37.0f, 20.0f),
                     trackerParameters(8), &wide));
}

TEST(SubPixelSearch, VectorFormMatchesTheScalarFormByteForByte) {
  // Odd sizes and strides: the images are views into wider buffers.
  const int width = 53, height = 41, stride = 61;
  int foundCount = 0, cases = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const Layer<unsigned char> wideTemplate = smoothScene(stride, height, 0.0f, 0.0f);
    Layer<unsigned char> wideSearch = randomImage(stride, height, seed, 0, 30);
    const Layer<unsigned char> shifted = smoothScene(stride, height, 0.4f, -0.3f);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < stride; ++x) {
        // Half contrast, an offset and noise keep the residuals from vanishing at the true shift,
        // so the runs take varied paths. The limit of 255 guards the cast.
        wideSearch.row(y)[x] = static_cast<unsigned char>(
            std::min(255, shifted.row(y)[x] / 2 + wideSearch.row(y)[x] + 40));
      }
    }
    const Gradients wideGradients = scharr(wideTemplate);
    // The views show 53 of the 61 elements in each row, so code that took the width for the stride
    // would read the wrong pixels.
    const BaseLayer<unsigned char> templateView(width, height, stride, 1, wideTemplate.data,
                                                BufferType::Grey);
    const BaseLayer<unsigned char> searchView(width, height, stride, 1, wideSearch.data,
                                              BufferType::Grey);
    const BaseLayer<short> gx(width, height, stride, 1, wideGradients.x.data, BufferType::Grey);
    const BaseLayer<short> gy(width, height, stride, 1, wideGradients.y.data, BufferType::Grey);
    // All sides are multiples of 4; with any other the first call would take the scalar path too
    // and the comparison would prove nothing.
    for (int side : {4, 8, 12, 16}) {
      for (float dx : {0.0f, 0.37f, -1.2f}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " side " << side << " dx " << dx);
        // Position and fraction change with the seed, yet the template fits even at side 16: for
        // seed 6 it spans 18.8 to 34.8 across and 14.1 to 30.1 down.
        const Point at = TooN::makeVector(20.3f + seed, 18.6f + 0.5f * seed);
        SubPixelSearchParameters parameters = trackerParameters(side);
        // A factor other than 1 brings the step scaling into the comparison for odd seeds.
        parameters.stepScale = seed % 2 == 0 ? 1.0f : 0.7f;
        TrackingPoint vector, scalar;
        vector.subPixPos = scalar.subPixPos = at + TooN::makeVector(dx, 0.25f);
        const bool vectorFound =
            trackPointSubPixel(vector, templateView, searchView, at, gx, gy, parameters);
        const bool scalarFound =
            trackPointSubPixelScalar(scalar, templateView, searchView, at, gx, gy, parameters);
        EXPECT_EQ(vectorFound, scalarFound);
        foundCount += vectorFound ? 1 : 0;
        ++cases;
        // Comparing bytes is stricter than comparing floats, which would accept 0 and -0 as equal.
        EXPECT_EQ(std::memcmp(&vector.subPixPos[0], &scalar.subPixPos[0], sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&vector.subPixPos[1], &scalar.subPixPos[1], sizeof(float)), 0);
      }
    }
  }
  // Both outcomes occur.
  EXPECT_GT(foundCount, 0);
  // Of 72 runs some must succeed and some fail; otherwise the two forms could agree merely by
  // always giving the same answer.
  EXPECT_LT(foundCount, cases);
}

}  // namespace
}  // namespace velmar
