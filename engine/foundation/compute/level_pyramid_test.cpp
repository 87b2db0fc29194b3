#include "engine/foundation/compute/level_pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/fixed_ratio_resampling.h"
#include "engine/foundation/compute/kernel_test_support.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"

namespace cmp {
namespace {

using velmar::Level;

std::vector<Level> levelsWith(std::initializer_list<int> subSampling) {
  std::vector<Level> levels(subSampling.size());
  int i = 0;
  for (int s : subSampling) levels[i++].subSampling = s;
  return levels;
}

std::vector<unsigned char> pixelsOf(const velmar::Layer<unsigned char>& layer) {
  return std::vector<unsigned char>(layer.data, layer.data + layer.elementCount());
}

std::vector<unsigned char> half(const std::vector<unsigned char>& src, int W, int H) {
  std::vector<unsigned char> dst((W / 2) * (H / 2));
  halfSampleScalar(src.data(), W, dst.data(), W / 2, W, H);
  return dst;
}

std::vector<unsigned char> twoThirds(const std::vector<unsigned char>& src, int W, int H) {
  std::vector<unsigned char> dst((W / 3) * 2 * ((H / 3) * 2));
  twoThirdsSampleScalar(src.data(), W, dst.data(), (W / 3) * 2, W, H);
  return dst;
}

struct Expected {
  int width, height;
  float scaleX, scaleY;
};

TEST(LevelPyramid, SubSamplingPatternsGiveTheirSizesAndScales) {
  struct Case {
    std::string what;
    std::vector<Level> levels;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"halves",
       levelsWith({0, 1, 1, 1}),
       {{640, 480, 1, 1}, {320, 240, 2, 2}, {160, 120, 4, 4}, {80, 60, 8, 8}}},
      {"two thirds between halves",
       levelsWith({0, 2, 1, 2}),
       {{640, 480, 1, 1},
        {426, 320, static_cast<float>(640.0 / 426.0), 1.5f},
        {320, 240, 2, 2},
        {212, 160, static_cast<float>(640.0 / 212.0), 3}}},
      {"one level", levelsWith({0}), {{640, 480, 1, 1}}},
  };
  const std::vector<unsigned char> pixels = testing::randomBytes(640 * 480, 3);
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    velmar::Layer<unsigned char> image(640, 480, pixels.data());
    c.levels[0].im = image;  // callers pass level 0's own image
    const std::vector<LevelBuffer> buffers = buildLevelPyramid(image, c.levels);
    ASSERT_EQ(buffers.size(), c.expected.size());
    EXPECT_EQ(buffers[0].data, image.data);  // level 0 refers to the input
    EXPECT_EQ(buffers[0].block, nullptr);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const Level& level = c.levels[i];
      EXPECT_EQ(level.im.width, c.expected[i].width) << i;
      EXPECT_EQ(level.im.height, c.expected[i].height) << i;
      EXPECT_EQ(level.im.stride, c.expected[i].width) << i;
      EXPECT_EQ(level.im.bufferType, velmar::BufferType::Grey) << i;
      EXPECT_FLOAT_EQ(level.scaleFactors[0], c.expected[i].scaleX) << i;
      EXPECT_FLOAT_EQ(level.scaleFactors[1], c.expected[i].scaleY) << i;
      EXPECT_EQ(buffers[i].width, c.expected[i].width);
      EXPECT_EQ(buffers[i].height, c.expected[i].height);
      EXPECT_EQ(0, std::memcmp(buffers[i].data, level.im.data, level.im.elementCount()));
    }
  }
}

// Which level each level is made from: after a two-thirds level, a half level halves the level
// before it, so the pattern 0, 2, 1, 2 is 1, 2/3, 1/2 (of level 0), 1/3 (2/3 of level 2).
TEST(LevelPyramid, LevelsAreMadeFromTheLevelTheirSubSamplingNames) {
  const int W = 150, H = 120;
  const std::vector<unsigned char> pixels = testing::randomBytes(W * H, 4);
  velmar::Layer<unsigned char> image(W, H, pixels.data());
  std::vector<Level> levels = levelsWith({0, 2, 1, 2, 1, 1});
  levels[0].im = image;
  buildLevelPyramid(image, levels);
  const auto level2 = half(pixels, W, H);
  const auto level3 = twoThirds(level2, W / 2, H / 2);
  const auto level4 = half(level2, W / 2, H / 2);  // level 3 is two thirds: skip back to 2
  const auto level5 = half(level4, W / 4, H / 4);  // level 4 is a half: halve it
  EXPECT_EQ(pixelsOf(levels[1].im), twoThirds(pixels, W, H));
  EXPECT_EQ(pixelsOf(levels[2].im), level2);
  EXPECT_EQ(pixelsOf(levels[3].im), level3);
  EXPECT_EQ(pixelsOf(levels[4].im), level4);
  EXPECT_EQ(pixelsOf(levels[5].im), level5);
  EXPECT_EQ(levels[3].im.width, 50);
  EXPECT_EQ(levels[4].im.width, 37);
}

TEST(LevelPyramid, RemaindersAreLostAtEveryStep) {
  velmar::Layer<unsigned char> image(100, 100);
  std::vector<Level> levels = levelsWith({0, 2, 2});
  levels[0].im = image;
  buildLevelPyramid(image, levels);
  EXPECT_EQ(levels[1].im.width, 66);
  EXPECT_EQ(levels[2].im.width, 44);
  EXPECT_EQ(levels[2].im.height, 44);
}

TEST(LevelPyramid, LevelZeroIsCopiedOnlyWhenItHasNoPixels) {
  const std::vector<unsigned char> pixels = testing::randomBytes(64 * 48, 5);
  velmar::Layer<unsigned char> image(64, 48, pixels.data());
  std::vector<Level> levels = levelsWith({0, 1});
  buildLevelPyramid(image, levels);
  EXPECT_FALSE(levels[0].im.sharesBufferWith(image));
  EXPECT_EQ(pixelsOf(levels[0].im), pixels);
  EXPECT_EQ(levels[0].im.bufferType, velmar::BufferType::Grey);

  // A level 0 image of its own stays as it is, even when it differs from the input.
  velmar::Layer<unsigned char> own(10, 10);
  levels[0].im = own;
  buildLevelPyramid(image, levels);
  EXPECT_TRUE(levels[0].im.sharesBufferWith(own));
  EXPECT_EQ(levels[0].im.width, 10);
  EXPECT_EQ(pixelsOf(levels[1].im), half(pixels, 64, 48));  // made from the input
}

TEST(LevelPyramid, LevelImagesKeepTheirStoreWhileSizeAndTypeStay) {
  const std::vector<unsigned char> first = testing::randomBytes(64 * 48, 6);
  const std::vector<unsigned char> second = testing::randomBytes(64 * 48, 7);
  std::vector<Level> levels = levelsWith({0, 1, 2});
  velmar::Layer<unsigned char> image(64, 48, first.data());
  levels[0].im = image;
  buildLevelPyramid(image, levels);
  const unsigned char* store1 = levels[1].im.data;
  const unsigned char* store2 = levels[2].im.data;
  std::memcpy(image.data, second.data(), second.size());
  buildLevelPyramid(image, levels);
  EXPECT_EQ(levels[1].im.data, store1);  // overwritten in place
  EXPECT_EQ(levels[2].im.data, store2);
  EXPECT_EQ(pixelsOf(levels[1].im), half(second, 64, 48));

  // Another input size, or a level image of another type, gets a new store.
  velmar::Layer<unsigned char> smaller(32, 48, second.data());
  levels[0].im = smaller;
  levels[2].im = velmar::Layer<unsigned char>(10, 16, nullptr, 7);  // right size, other type
  const unsigned char* typed = levels[2].im.data;
  buildLevelPyramid(smaller, levels);
  EXPECT_NE(levels[1].im.data, store1);
  EXPECT_EQ(levels[1].im.width, 16);
  EXPECT_NE(levels[2].im.data, typed);
  EXPECT_EQ(levels[2].im.bufferType, velmar::BufferType::Grey);
}

// Levels 1 and up are made straight in their level images: the returned entries point at
// those pixels, and nothing else holds them.
TEST(LevelPyramid, EntriesAreTheLevelImagesPixels) {
  const std::vector<unsigned char> pixels = testing::randomBytes(81 * 57, 9);
  velmar::Layer<unsigned char> image(81, 57, pixels.data());
  std::vector<Level> levels = levelsWith({0, 2, 1, 1});
  levels[0].im = image;
  const std::vector<LevelBuffer> buffers = buildLevelPyramid(image, levels);
  ASSERT_EQ(buffers.size(), 4u);
  EXPECT_EQ(buffers[0].data, image.data);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(buffers[i].data, levels[i].im.data) << "level " << i;
    EXPECT_EQ(buffers[i].block, nullptr) << "level " << i;
    EXPECT_EQ(buffers[i].width, levels[i].im.width);
    EXPECT_EQ(buffers[i].height, levels[i].im.height);
  }
  EXPECT_EQ(pixelsOf(levels[1].im), twoThirds(pixels, 81, 57));
  EXPECT_EQ(pixelsOf(levels[2].im), half(pixels, 81, 57));  // skips the two-thirds level
  EXPECT_EQ(pixelsOf(levels[3].im), half(half(pixels, 81, 57), 40, 28));
}

// An input that is a view of a level image's own pixels, which that level must replace: the
// level is made from the input before the store goes (AddressSanitizer would see a read of
// freed pixels otherwise), and equals the pyramid of a separate copy.
TEST(LevelPyramid, InputInsideALevelImageIsReadBeforeThatImageChanges) {
  const std::vector<unsigned char> pixels = testing::randomBytes(60 * 40, 10);
  std::vector<Level> levels = levelsWith({0, 1, 1});
  levels[1].im = velmar::Layer<unsigned char>(60, 40, pixels.data());
  const velmar::BaseLayer<unsigned char> view = levels[1].im;
  const std::vector<LevelBuffer> buffers = buildLevelPyramid(view, levels);
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(levels[1].im.width, 30);
  EXPECT_EQ(pixelsOf(levels[1].im), half(pixels, 60, 40));
  EXPECT_EQ(pixelsOf(levels[2].im), half(half(pixels, 60, 40), 30, 20));
  EXPECT_EQ(0, std::memcmp(buffers[1].data, levels[1].im.data, 30 * 20));
}

// A view whose rows are wider than its width is read row by row: the pyramid is that of its
// packed copy, and entry 0 is packed.
TEST(LevelPyramid, ViewInputIsReadThroughItsStride) {
  const std::vector<unsigned char> parentPixels = testing::randomBytes(90 * 70, 8);
  velmar::Layer<unsigned char> parent(90, 70, parentPixels.data());
  const velmar::SubImage<unsigned char> view(3, 5, 61, 47, parent);
  velmar::Layer<unsigned char> packed;
  packed.assign(61, 47, view.data, view.stride, velmar::BufferType::Grey);

  std::vector<Level> fromView = levelsWith({0, 2, 1}), fromPacked = levelsWith({0, 2, 1});
  const std::vector<LevelBuffer> buffers = buildLevelPyramid(view, fromView);
  fromPacked[0].im = packed;
  buildLevelPyramid(packed, fromPacked);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pixelsOf(fromView[i].im), pixelsOf(fromPacked[i].im));
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(0, std::memcmp(buffers[0].data, packed.data, 61 * 47));
}

TEST(LevelPyramid, TaskBuildsAndRefusesWhatItCannotRead) {
  const std::vector<unsigned char> pixels = testing::randomBytes(64 * 48, 9);
  velmar::Layer<unsigned char> image(64, 48, pixels.data());
  std::vector<Level> levels = levelsWith({0, 1, 1});
  levels[0].im = image;
  ASSERT_TRUE(ComputeEngine::buildPyramid(image, levels));
  EXPECT_EQ(levels[2].im.width, 16);
  EXPECT_FLOAT_EQ(levels[2].scaleFactors[1], 4.0f);

  std::vector<Level> none;
  EXPECT_TRUE(ComputeEngine::buildPyramid(image, none));
  EXPECT_TRUE(buildLevelPyramid(image, none).empty());

  velmar::Layer<unsigned char> rgb(64, 48, nullptr, velmar::BufferType::Rgb);
  std::vector<Level> untouched = levelsWith({0, 1});
  EXPECT_FALSE(ComputeEngine::buildPyramid(rgb, untouched));
  EXPECT_EQ(untouched[1].im.width, 0);

  const std::vector<int> ids = ComputeEngine::instance()->taskIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), TaskId::BuildPyramid), ids.end());
}

}  // namespace
}  // namespace cmp
