/*
 * Tests the level chain on its own and then the SBImage built on top of it. Pyramid levels are
 * checked against direct calls to halfsample and against hand-computed sizes. The SBImage tests
 * follow the same build through its size reduction, masks, gradients and inverse variances, which
 * must agree in size on every level. Expected values are either worked out by hand or recomputed
 * from the pixels the level really holds.
 */
#include "engine/tracking/image_pyramid.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/image/resampling.h"
#include "engine/tracking/sb_image.h"

namespace velmar {
namespace {

// The seed makes the image the same on every run, so a failure can be repeated. Pixels are written
// through row(), which keeps the function independent of the row stride.
Layer<unsigned char> randomImage(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(0, 255);
  Layer<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.row(y)[x] = static_cast<unsigned char>(value(rng));
  }
  return image;
}

TEST(ImagePyramid, LevelSizesChainAndCopies) {
  struct Case {
    int width, height, levels;
    std::vector<std::pair<int, int>> sizes;
  };
  // Sizes are truncated from the original, not rounded: 161x99 gives 80.5x49.5, so 80x49, and then
  // 40.25x24.75, so 40x24. In the last case 7x5 shrinks to 0.875x0.625, and the empty 0x0 level
  // must still be present in the chain.
  const std::vector<Case> cases = {
      {161, 99, 4, {{161, 99}, {80, 49}, {40, 24}, {20, 12}}},
      {64, 48, 1, {{64, 48}}},
      {7, 5, 4, {{7, 5}, {3, 2}, {1, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Layer<unsigned char> source = randomImage(c.width, c.height, 3);
    ImagePyramid pyramid;
    pyramid.build(source, 0.5f, c.levels);
    EXPECT_EQ(pyramid.width, c.width);
    EXPECT_EQ(pyramid.height, c.height);
    EXPECT_EQ(pyramid.factor, 2);
    EXPECT_EQ(pyramid.levels, c.levels);
    ASSERT_EQ(pyramid.images.size(), c.sizes.size());
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      EXPECT_EQ(pyramid.images[k].width, c.sizes[k].first) << "level " << k;
      EXPECT_EQ(pyramid.images[k].height, c.sizes[k].second) << "level " << k;
    }
    // Level 0 is a copy the source cannot change afterwards; each level halves the one above.
    EXPECT_FALSE(pyramid.images[0].sharesBufferWith(source));
    EXPECT_EQ(0, std::memcmp(pyramid.images[0].data, source.data, source.elementCount()));
    for (std::size_t k = 1; k < pyramid.images.size(); ++k) {
      const Image<unsigned char>& above = pyramid.images[k - 1];
      // An empty level has no pixels to compare; its size was already checked above.
      if (pyramid.images[k].elementCount() == 0) continue;
      std::vector<unsigned char> expected(pyramid.images[k].elementCount() + 1);
      // The reference is computed from the pyramid's own level above, so each step is judged
      // separately and an error in one level is not reported again for the next.
      halfsample(expected.data(), above.data, above.width, above.width * above.height);
      EXPECT_EQ(
          0, std::memcmp(pyramid.images[k].data, expected.data(), pyramid.images[k].elementCount()))
          << "level " << k;
    }
  }
}

TEST(ImagePyramid, ReadsStridedViewsAndRejectsBadArguments) {
  const Layer<unsigned char> wide = randomImage(20, 6, 5);
  // A 9x4 window whose top-left pixel is column 3, row 2 of the 20x6 image. It keeps the wide
  // image's stride, so a copy that assumed packed rows would go wrong from its second row on.
  const BaseLayer<unsigned char> view(9, 4, wide.stride, 1, wide.data + 2 * wide.stride + 3,
                                      BufferType::Grey);
  ImagePyramid pyramid;
  pyramid.build(view, 0.5f, 2);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 9; ++x) EXPECT_EQ(pyramid.images[0].row(y)[x], wide.row(y + 2)[x + 3]);
  }
  EXPECT_THROW(pyramid.build(view, 0.5f, 0), std::invalid_argument);
  EXPECT_THROW(pyramid.build(view, 0.0f, 2), std::invalid_argument);

  // clear drops the levels but keeps the geometry; addLevel takes the buffer over.
  pyramid.build(view, 0.5f, 2);
  pyramid.clear();
  EXPECT_TRUE(pyramid.images.empty());
  EXPECT_EQ(pyramid.width, 9);
  Image<unsigned char> level(4, 4);
  // Taken before the move, because the moved-from image can no longer be asked for its buffer.
  const unsigned char* pixels = level.data;
  pyramid.addLevel(std::move(level));
  EXPECT_EQ(pyramid.images.back().data, pixels);
}

TEST(SBImage, ReducesLargeAndHalfSizeImagesBeforeBuilding) {
  struct Case {
    int width, height, reducedWidth, reducedHeight;
  };
  // The expected sizes show three outcomes. 641x480 and 200x700, with a side above 640, shrink to
  // a quarter, 641 / 4 being cut to 160. The cases with a side of exactly 320 are halved, so
  // 322x320 becomes 161x160. 400x300 and 639x639 keep their size.
  const Case cases[] = {
      {641, 480, 160, 120}, {320, 240, 160, 120}, {400, 300, 400, 300}, {240, 320, 120, 160},
      {639, 639, 639, 639}, {200, 700, 50, 175},  {322, 320, 161, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    SBImage image;
    image.build(randomImage(c.width, c.height, 9), Layer<unsigned char>(), 3);
    // The source size records the image as it was passed in, before any reduction.
    EXPECT_EQ(image.sourceWidth, c.width);
    EXPECT_EQ(image.sourceHeight, c.height);
    ASSERT_EQ(image.images.images.size(), 3u);
    ASSERT_EQ(image.masks.images.size(), 3u);
    ASSERT_EQ(image.gradients.size(), 3u);
    ASSERT_EQ(image.inverseVariances.size(), 3u);
    EXPECT_EQ(image.images.images[0].width, c.reducedWidth);
    EXPECT_EQ(image.images.images[0].height, c.reducedHeight);
    for (std::size_t k = 0; k < 3; ++k) {
      const Image<unsigned char>& grey = image.images.images[k];
      EXPECT_EQ(image.masks.images[k].width, grey.width);
      EXPECT_EQ(image.masks.images[k].height, grey.height);
      EXPECT_EQ(image.gradients[k].width, grey.width);
      EXPECT_EQ(image.gradients[k].height, grey.height);
      // Inverse variances are a flat list with one value per pixel, unlike the other chains, so
      // the length is checked instead of a width and height.
      EXPECT_EQ(image.inverseVariances[k].size(),
                static_cast<std::size_t>(grey.width) * static_cast<std::size_t>(grey.height));
    }
  }
}

TEST(SBImage, OneLevelHoldsOneOfEach) {
  SBImage image;
  image.build(randomImage(30, 20, 1), Layer<unsigned char>(), 1);
  EXPECT_EQ(image.images.images.size(), 1u);
  EXPECT_EQ(image.masks.images.size(), 1u);
  EXPECT_EQ(image.gradients.size(), 1u);
  ASSERT_EQ(image.inverseVariances.size(), 1u);
  // 30 * 20 pixels, one value each.
  EXPECT_EQ(image.inverseVariances[0].size(), 600u);
  // Without a mask every pixel off the border is usable.
  EXPECT_EQ(image.masks.images[0].row(10)[10], 1);
}

TEST(SBImage, GradientsAreCentralDifferencesAndTheBorderIsUnusable) {
  // A ramp I = 3x + 5y (capped) under a mask that marks every pixel usable.
  Layer<unsigned char> ramp(48, 40);
  Layer<unsigned char> mask(48, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 48; ++x) {
      // The cap matters: the far corner would reach 3 * 47 + 5 * 39 = 336, which does not fit in a
      // byte.
      ramp.row(y)[x] = static_cast<unsigned char>(std::min(3 * x + 5 * y, 255));
      mask.row(y)[x] = 255;
    }
  }
  SBImage image;
  image.build(ramp, mask, 3);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("level " + std::to_string(k));
    const Image<unsigned char>& grey = image.images.images[k];
    const Image<unsigned char>& levelMask = image.masks.images[k];
    const Layer<std::array<float, 2>>& gradient = image.gradients[k];
    for (int y = 0; y < grey.height; ++y) {
      for (int x = 0; x < grey.width; ++x) {
        // The unusable border is two pixels wide on every level, not scaled down with it: the
        // 12x10 level 2 keeps only 8x6 usable pixels.
        const bool border = x < 2 || y < 2 || x >= grey.width - 2 || y >= grey.height - 2;
        const std::array<float, 2> g = gradient.row(y)[x];
        if (border) {
          ASSERT_EQ(levelMask.row(y)[x], 0) << x << "," << y;
          ASSERT_EQ(g[0], 0.0f);
          ASSERT_EQ(g[1], 0.0f);
        } else {
          ASSERT_NE(levelMask.row(y)[x], 0) << x << "," << y;
          // Computed from the level's stored pixels, so the comparison also holds where the ramp
          // is capped and on the averaged levels.
          ASSERT_EQ(g[0], float(grey.row(y)[x + 1]) - float(grey.row(y)[x - 1]));
          ASSERT_EQ(g[1], float(grey.row(y + 1)[x]) - float(grey.row(y - 1)[x]));
        }
      }
    }
  }
  // Level 0 of the unclipped ramp: the differences are not halved.
  EXPECT_EQ(image.gradients[0].row(5)[5][0], 6.0f);
  EXPECT_EQ(image.gradients[0].row(5)[5][1], 10.0f);
}

TEST(SBImage, MaskIsCopiedAndMustMatchTheImage) {
  Layer<unsigned char> mask(30, 20);
  // The marked pixel lies well inside the border, so its value survives; its neighbour shows that
  // unmarked pixels stay unusable.
  mask.row(10)[10] = 255;
  SBImage image;
  image.build(randomImage(30, 20, 2), mask, 2);
  EXPECT_EQ(image.masks.images[0].row(10)[10], 255);
  EXPECT_EQ(image.masks.images[0].row(10)[11], 0);
  // The transposed mask has the same 600 pixels as the image, so only a comparison of width and
  // height can refuse it.
  EXPECT_THROW(image.build(randomImage(30, 20, 2), Layer<unsigned char>(20, 30), 2),
               std::invalid_argument);
}

TEST(SBImage, InverseVarianceOfTheClippedWindow) {
  // Columns hold their index: an 11x11 window sees each of 0..10 eleven times.
  Image<unsigned char> columns(11, 11);
  for (int y = 0; y < 11; ++y) {
    for (int x = 0; x < 11; ++x) columns.row(y)[x] = static_cast<unsigned char>(x);
  }
  struct Case {
    std::string what;
    Image<unsigned char> level;
    int x, y;
    float expected;
  };
  const Image<unsigned char> uniform(11, 11, std::vector<unsigned char>(121, 77).data());
  const Image<unsigned char> single(1, 1, std::vector<unsigned char>(1, 200).data());
  // The expected value is (n - 1) divided by the sum of squared deviations. For the full window
  // that is 120 / (11 * 110). At the corner only columns and rows 0 to 5 remain, giving 35 / (6 *
  // 17.5) = 1/3. A window with no spread, or with a single pixel, has no usable variance and
  // yields 1.
  const std::vector<Case> cases = {
      {"uniform 11x11 window", uniform, 5, 5, 1.0f},
      {"single-pixel window", single, 0, 0, 1.0f},
      {"full window: 11 * 110 / 120", columns, 5, 5, 120.0f / 1210.0f},
      {"corner window 6x6: 6 * 17.5 / 35", columns, 0, 0, 1.0f / 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FLOAT_EQ(windowInverseVariance(c.level, c.x, c.y), c.expected);
  }
  SBImage image;
  image.build(columns, Layer<unsigned char>(), 1);
  // Index 5 * 11 + 5 is row 5, column 5. Pixel 0 is checked as well: it lies in the masked border
  // but still gets its inverse variance.
  EXPECT_FLOAT_EQ(image.inverseVariances[0][5 * 11 + 5], 120.0f / 1210.0f);
  EXPECT_FLOAT_EQ(image.inverseVariances[0][0], 1.0f / 3.0f);
}

}  // namespace
}  // namespace velmar
