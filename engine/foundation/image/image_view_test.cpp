/*
 * Tests the layer types that look at other memory and the summed-area table computed from a layer.
 * The view tests use a parent whose pixels hold their own coordinates, so the value read through a
 * view tells which parent pixel its address calculation reached. The table is checked first
 * against sums worked out by hand and then against a direct double loop over a view.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/foundation/image/integral_image.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/foundation/image/wrapped_layer.h"

namespace velmar {
namespace {

// A grey parent whose pixel (x, y) holds x + 1000 * y, so addresses name their pixel.
Layer<int> labelledParent(int width, int height) {
  // Labels are unique only while the width is at most 1000; the widest parent here has 300
  // columns.
  Layer<int> parent(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) parent.row(y)[x] = x + 1000 * y;
  }
  return parent;
}

TEST(ImageViewTest, WrappedLayerDescribesForeignMemory) {
  std::vector<unsigned char> plane(4 * 2 * 4);
  WrappedLayer<unsigned char> rgba(4, 2, plane.data(), 2);
  EXPECT_EQ(rgba.stride, 4);
  EXPECT_EQ(rgba.channels, 4);
  // Row 1 starts 4 pixels in, so the address is (3 + 4) * 4 = 28 bytes from the start of the
  // plane.
  EXPECT_EQ(rgba.pixelAddress(3, 1), plane.data() + (3 + 4) * 4);
  WrappedLayer<unsigned char> grey(4, 2, plane.data(), 0);
  // The type was passed as 0 and is stored as 3, with a single channel.
  EXPECT_EQ(grey.bufferType, 3);
  EXPECT_EQ(grey.channels, 1);
}

TEST(ImageViewTest, SubImageReadsARectangleInPlace) {
  Layer<int> parent = labelledParent(10, 6);
  SubImage<int> sub(3, 2, 4, 3, parent);
  EXPECT_EQ(sub.width, 4);
  EXPECT_EQ(sub.height, 3);
  // The view keeps the parent's row length, not its own width of 4; stepping down a row depends on
  // it.
  EXPECT_EQ(sub.stride, 10);
  EXPECT_EQ(sub.channels, 1);
  const BaseLayer<int>& asBase = sub;
  for (int y = 0; y < sub.height; ++y) {
    for (int x = 0; x < sub.width; ++x) {
      EXPECT_EQ(*asBase.pixelAddress(x, y), (x + 3) + 1000 * (y + 2));
    }
  }
  *sub.pixelAddress(0, 0) = -5;  // writes through to the parent
  EXPECT_EQ(parent.row(2)[3], -5);
}

TEST(ImageViewTest, ScaledSubImageReadsTheNearestParentPixelClamped) {
  struct Case {
    int parentWidth;
    int originX, originY, width, height;
    float scale;
    int x, y;
    int parentX, parentY;  // expected parent pixel
  };
  // A view coordinate is multiplied by the scale, truncated and limited to the scaled region. With
  // scale 2 and a 100 x 10 view the region is 200 x 20: x = 150 gives 300 and is held at 199, y =
  // 40 gives 80 and is held at 19. The origin is scaled too, so (10, 2) starts at parent pixel
  // (20, 4). With scale 0.5, columns 8 and 9 both read parent column 4.
  const Case cases[] = {
      {200, 0, 0, 100, 10, 2.0f, 99, 0, 198, 0},
      {250, 0, 0, 100, 10, 2.5f, 99, 0, 247, 0},   // min(249, 247)
      {250, 0, 0, 100, 10, 2.5f, 3, 3, 7, 7},      // trunc(7.5)
      {200, 0, 0, 100, 10, 2.0f, 150, 0, 199, 0},  // clamped to the region's last column
      {200, 0, 0, 100, 10, 2.0f, -4, 40, 0, 19},   // and to its first column / last row
      {200, 10, 2, 50, 5, 2.0f, 0, 0, 20, 4},      // origin in view pixels
      {200, 10, 2, 50, 5, 2.0f, 49, 4, 20 + 98, 4 + 8},
      {200, 0, 0, 100, 10, 1.0f, 42, 7, 42, 7},  // scale 1 reads pixel for pixel
      {300, 0, 0, 100, 10, 0.5f, 9, 5, 4, 2},    // enlarging view
  };
  for (const Case& c : cases) {
    Layer<int> parent = labelledParent(c.parentWidth, 30);
    ScaledSubImage<int> view(c.originX, c.originY, c.width, c.height, parent, c.scale);
    EXPECT_EQ(view.regionWidth, static_cast<int>(c.width * c.scale));
    EXPECT_EQ(view.viewWidth, c.width);
    EXPECT_EQ(view.stride, parent.stride);
    EXPECT_EQ(view.parentData, parent.data);
    const BaseLayer<int>& asBase = view;
    EXPECT_EQ(*asBase.pixelAddress(c.x, c.y), c.parentX + 1000 * c.parentY)
        << "scale " << c.scale << " at (" << c.x << ", " << c.y << ")";
    // Calls through the derived type and through the base reference must reach the same pixel, as
    // code that takes a `BaseLayer` sees only the latter.
    EXPECT_EQ(view.pixelAddress(c.x, c.y), asBase.pixelAddress(c.x, c.y));
  }
}

TEST(ImageViewTest, DefaultScaledSubImageIsEmpty) {
  ScaledSubImage<unsigned char> view;
  EXPECT_EQ(view.width, 0);
  EXPECT_EQ(view.scale, 1.0f);
  EXPECT_EQ(view.originX, 0);
  EXPECT_EQ(view.data, nullptr);
}

TEST(IntegralImageTest, SmallExample) {
  const std::vector<unsigned char> pixels = {1, 2, 3, 4};
  const Layer<unsigned char> source(2, 2, pixels.data(), 3);
  const IntegralImage<unsigned int> integral(source);
  EXPECT_EQ(integral.width, 2);
  EXPECT_EQ(integral.stride, 2);
  EXPECT_EQ(integral.channels, 1);
  EXPECT_EQ(integral.bufferType, 3);
  // Row 0 gives 1 and 1 + 2 = 3; row 1 gives 1 + 3 = 4 and the total 10.
  EXPECT_EQ(std::vector<unsigned int>(integral.data, integral.data + 4),
            (std::vector<unsigned int>{1, 3, 4, 10}));
}

// Against the direct double sum, on a view whose rows are wider than its width.
TEST(IntegralImageTest, MatchesDirectSumsOverAView) {
  std::mt19937 random(7);
  Layer<unsigned char> parent(23, 11);
  for (size_t i = 0; i < parent.elementCount(); ++i) parent.data[i] = random() % 256;
  // Rows of 13 pixels lie 23 apart, so a table that stepped by width would read the wrong pixels
  // from the second row on.
  const SubImage<unsigned char> view(4, 3, 13, 7, parent);
  const IntegralImage<unsigned int> integral(view);
  ASSERT_EQ(integral.width, 13);
  ASSERT_EQ(integral.height, 7);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 13; ++x) {
      unsigned int sum = 0;
      for (int j = 0; j <= y; ++j) {
        for (int i = 0; i <= x; ++i) sum += *view.pixelAddress(i, j);
      }
      EXPECT_EQ(integral.row(y)[x], sum) << x << ", " << y;
    }
  }
  // A source without pixels must give a table without a buffer.
  const IntegralImage<unsigned int> empty(Layer<unsigned char>{});
  EXPECT_EQ(empty.data, nullptr);
}

}  // namespace
}  // namespace velmar
