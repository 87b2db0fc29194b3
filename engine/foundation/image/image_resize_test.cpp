#include <gtest/gtest.h>

#include <random>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/resampling.h"

namespace velmar {
namespace {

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
  for (std::size_t i = 0; i < rgb.elementCount(); i += 3) rgb.data[i] = 200;  // red
  resize(rgb, out, 32, 24);
  ASSERT_EQ(out.bufferType, BufferType::Rgb);
  EXPECT_EQ(out.width, 32);
  EXPECT_NEAR(out.data[3 * (12 * 32 + 16)], 200, 1);
  EXPECT_EQ(out.data[3 * (12 * 32 + 16) + 2], 0);
}

TEST(Resize, DestinationSharingTheSourceGetsANewBuffer) {
  Layer<unsigned char> source = randomGrey(64, 32, 5);
  const Layer<unsigned char> original(64, 32, source.data);
  Layer<unsigned char> alias = source;
  resize(source, alias, 32, 16);
  EXPECT_EQ(alias.width, 32);
  EXPECT_FALSE(alias.sharesBufferWith(source));
  EXPECT_TRUE(samePixels(source, original));
  Layer<unsigned char> expected(32, 16);
  halfsample(expected.data, original.data, 64, 64 * 32);
  EXPECT_TRUE(samePixels(alias, expected));
}

TEST(Resize, StridedViewIsReadRowByRow) {
  const Layer<unsigned char> parent = randomGrey(100, 60, 6);
  // A 64 x 40 view at (10, 10): rows are 100 pixels apart.
  BaseLayer<unsigned char> view(64, 40, 100, 1, parent.data + 10 * 100 + 10, BufferType::Grey);
  Layer<unsigned char> packed(64, 40, nullptr, BufferType::Grey);
  packed.assign(64, 40, view.data, 100, BufferType::Grey);
  for (const auto& [w, h] : {std::pair{32, 20}, {16, 10}, {64, 40}}) {
    Layer<unsigned char> fromView;
    Layer<unsigned char> fromPacked;
    resize(view, fromView, w, h);
    resize(packed, fromPacked, w, h);
    EXPECT_TRUE(samePixels(fromView, fromPacked)) << w << "x" << h;
  }
}

TEST(Resize, ViewIntoTheDestinationIsNotOverwrittenWhileRead) {
  Layer<unsigned char> image = randomGrey(64, 64, 7);
  const Layer<unsigned char> original(64, 64, image.data);
  // The lower half as a view; the result lands in the same buffer's owner.
  BaseLayer<unsigned char> lowerHalf(64, 32, 64, 1, image.data + 32 * 64, BufferType::Grey);
  resize(lowerHalf, image, 32, 16);
  Layer<unsigned char> expected(32, 16);
  halfsample(expected.data, original.data + 32 * 64, 64, 64 * 32);
  EXPECT_TRUE(samePixels(image, expected));
}

}  // namespace
}  // namespace velmar
