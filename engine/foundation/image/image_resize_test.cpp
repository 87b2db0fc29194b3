/*
 * Tests `resize` by comparing its output with that of the kernel expected for each size ratio, run
 * directly on the same pixels. Sources are filled with seeded random bytes, and `samePixels`
 * compares shape and content. The later tests turn to memory: a destination that shares the
 * source's buffer, a view whose rows are not adjacent, and a view into the very layer that
 * receives the result. These keep a separate `original` or `packed` layer to compare against.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/resampling.h"

namespace velmar {
namespace {

// The generator's sequence is fixed by the C++ standard, so a seed gives the same picture on every
// run; the cast keeps the low 8 bits of each number.
Layer<unsigned char> randomGrey(int w, int h, unsigned seed) {
  std::mt19937 random(seed);
  Layer<unsigned char> layer(w, h);
  for (std::size_t i = 0; i < layer.elementCount(); ++i) {
    layer.data[i] = static_cast<unsigned char>(random());
  }
  return layer;
}

bool samePixels(const Layer<unsigned char>& a, const Layer<unsigned char>& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::equal(a.data, a.data + a.elementCount(), b.data);
}

// The 99s mark the pixels that must not count. The plain mean of 10, 20, 30 and 40 would be 25, so
// the expected 21 also shows that the four are not weighted equally. A width of 2 or a count of 8
// does not hold a full 3 x 3 block, and the output stays untouched.
TEST(Thirdsample, ReadsTheTopLeftOfEachBlock) {
  const unsigned char block[9] = {10, 20, 99, 30, 40, 99, 99, 99, 99};
  unsigned char out = 0;
  thirdsample(&out, block, 3, 9);
  EXPECT_EQ(out, 21);
  unsigned char untouched = 5;
  thirdsample(&untouched, block, 2, 9);
  thirdsample(&untouched, block, 3, 8);
  EXPECT_EQ(untouched, 5);
}

// Each exact ratio gives what its kernel gives; other ratios go through the library filter.
TEST(Resize, ChoosesTheExactPathByRatio) {
  const Layer<unsigned char> s640 = randomGrey(640, 480, 1);
  Layer<unsigned char> expected(320, 240);
  halfsample(expected.data, s640.data, 640, 640 * 480);
  // The same `out` is reused for every ratio, so each call must also reshape a destination that
  // still has the previous size.
  Layer<unsigned char> out;
  resize(s640, out, 320, 240);
  EXPECT_TRUE(samePixels(out, expected));

  Layer<unsigned char> quarter(160, 120);
  ASSERT_TRUE(cmp::ComputeEngine::downsampleQuarter(s640, quarter));
  resize(s640, out, 160, 120);
  EXPECT_TRUE(samePixels(out, quarter));

  const Layer<unsigned char> s960 = randomGrey(960, 720, 2);
  Layer<unsigned char> twoThirds(640, 480);
  ASSERT_TRUE(cmp::ComputeEngine::downsampleTwoThirds(s960, twoThirds));
  resize(s960, out, 640, 480);
  EXPECT_TRUE(samePixels(out, twoThirds));

  const Layer<unsigned char> s900 = randomGrey(900, 600, 3);
  Layer<unsigned char> third(300, 200);
  thirdsample(third.data, s900.data, 900, 900 * 600);
  resize(s900, out, 300, 200);
  EXPECT_TRUE(samePixels(out, third));

  // 213 x 160 and 426 x 320 are near misses: the height is exactly one or two thirds of 480, but
  // 640 / 3 is 213.33 and 1280 / 3 is 426.67. The other two sizes enlarge. Only shape and type are
  // checked here, not pixel values.
  for (const auto& [w, h] : {std::pair{213, 160}, {426, 320}, {960, 720}, {1280, 960}}) {
    resize(s640, out, w, h);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.bufferType, BufferType::Grey);
  }
}

TEST(Resize, SameSizeCopiesAndColourKeepsItsType) {
  const Layer<unsigned char> source = randomGrey(33, 17, 4);
  Layer<unsigned char> out;
  resize(source, out, 33, 17);
  EXPECT_TRUE(samePixels(out, source));
  EXPECT_FALSE(out.sharesBufferWith(source));

  Layer<unsigned char> rgb(64, 48, nullptr, BufferType::Rgb);
  // Only the first of each pixel's three elements is set; the check on channel 2 below relies on
  // the others starting at 0.
  for (std::size_t i = 0; i < rgb.elementCount(); i += 3) rgb.data[i] = 200;  // red
  resize(rgb, out, 32, 24);
  ASSERT_EQ(out.bufferType, BufferType::Rgb);
  EXPECT_EQ(out.width, 32);
  // The index is that of pixel (16, 12), the middle of the 32 x 24 result; the tolerance of 1
  // allows for rounding.
  EXPECT_NEAR(out.data[3 * (12 * 32 + 16)], 200, 1);
  EXPECT_EQ(out.data[3 * (12 * 32 + 16) + 2], 0);
}

TEST(Resize, DestinationSharingTheSourceGetsANewBuffer) {
  Layer<unsigned char> source = randomGrey(64, 32, 5);
  const Layer<unsigned char> original(64, 32, source.data);
  Layer<unsigned char> alias = source;
  // `alias` starts on the buffer of `source`, so a result written in place would change the
  // source, which the comparison with `original` would show.
  resize(source, alias, 32, 16);
  EXPECT_EQ(alias.width, 32);
  EXPECT_FALSE(alias.sharesBufferWith(source));
  EXPECT_TRUE(samePixels(source, original));
  Layer<unsigned char> expected(32, 16);
  halfsample(expected.data, original.data, 64, 64 * 32);
  EXPECT_TRUE(samePixels(alias, expected));
}

// A view inside a wider parent (rows 100 pixels apart) resizes as its packed copy does, for
// grey and colour: a colour row is stride x channels elements long.
TEST(Resize, StridedViewIsReadRowByRow) {
  struct Case {
    int32_t bufferType;
    int width, height;  // the view, at (10, 10)
    int outWidth, outHeight;
  };
  const Case cases[] = {
      {BufferType::Grey, 64, 40, 32, 20}, {BufferType::Grey, 64, 40, 16, 10},
      {BufferType::Grey, 64, 40, 64, 40}, {BufferType::Rgb, 4, 3, 4, 3},
      {BufferType::Rgb, 64, 40, 32, 20},  {BufferType::Rgba, 33, 17, 33, 17},
  };
  for (const Case& c : cases) {
    Layer<unsigned char> parent(100, 60, nullptr, c.bufferType);
    std::mt19937 random(6);
    for (std::size_t i = 0; i < parent.elementCount(); ++i) {
      parent.data[i] = static_cast<unsigned char>(random());
    }
    const int channels = parent.channels;
    // The stride counts pixels while the data offset counts elements, hence the factor: for Rgb
    // the view starts at element 1010 * 3 = 3030.
    const BaseLayer<unsigned char> view(c.width, c.height, 100, channels,
                                        parent.data + (10 * 100 + 10) * channels, c.bufferType);
    Layer<unsigned char> packed(c.width, c.height, nullptr, c.bufferType);
    for (int y = 0; y < c.height; ++y) {
      std::copy_n(view.pixelAddress(0, y), c.width * channels, packed.row(y));
    }
    Layer<unsigned char> fromView;
    Layer<unsigned char> fromPacked;
    resize(view, fromView, c.outWidth, c.outHeight);
    resize(packed, fromPacked, c.outWidth, c.outHeight);
    EXPECT_TRUE(samePixels(fromView, fromPacked))
        << channels << " channels, " << c.outWidth << "x" << c.outHeight;
    // At equal size the two results must also match the input itself, since both could agree and
    // still be wrong.
    if (c.outWidth == c.width) {
      EXPECT_TRUE(samePixels(fromView, packed)) << channels;
    }
  }
}

TEST(Resize, ViewIntoTheDestinationIsNotOverwrittenWhileRead) {
  Layer<unsigned char> image = randomGrey(64, 64, 7);
  const Layer<unsigned char> original(64, 64, image.data);
  // The lower half as a view; the result lands in the same buffer's owner.
  BaseLayer<unsigned char> lowerHalf(64, 32, 64, 1, image.data + 32 * 64, BufferType::Grey);
  // The view points into the buffer of `image`, so its pixels must be read before that buffer is
  // overwritten or given up. The expected result is the half-size version of rows 32 to 63, taken
  // from `original`.
  resize(lowerHalf, image, 32, 16);
  Layer<unsigned char> expected(32, 16);
  halfsample(expected.data, original.data + 32 * 64, 64, 64 * 32);
  EXPECT_TRUE(samePixels(image, expected));
}

}  // namespace
}  // namespace velmar
