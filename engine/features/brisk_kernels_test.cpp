#include "engine/features/brisk_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/features/brisk_test_support.h"
#include "engine/foundation/image/bordered_integral_image.h"

namespace briskyBusiness {
namespace {

constexpr int kMaxPoints = BriskPattern::kMaxPoints;

// An image with its integral image, as the extractor prepares them.
struct FrameData {
  velmar::Image<unsigned char> image;
  std::vector<uint32_t> integral;
  BriskFrame frame() const { return {image.data, image.width, image.height, integral.data()}; }
};

FrameData frameOf(velmar::Image<unsigned char> image) {
  FrameData data{std::move(image), {}};
  const int integralWidth = data.image.width + 1;
  data.integral.resize(static_cast<std::size_t>(integralWidth) * (data.image.height + 1));
  velmar::computeIntegralImage(data.integral.data(), data.image.data, integralWidth,
                               static_cast<int>(data.integral.size()));
  return data;
}

velmar::Image<unsigned char> noise(int width, int height, unsigned seed) {
  velmar::Image<unsigned char> image(width, height);
  std::mt19937 rng(seed);
  for (int i = 0; i < width * height; ++i) image.data[i] = static_cast<unsigned char>(rng());
  return image;
}

velmar::Image<unsigned char> uniform(int width, int height, unsigned char value) {
  velmar::Image<unsigned char> image(width, height);
  std::fill(image.data, image.data + width * height, value);
  return image;
}

// The vector integral image against the scalar one, on sizes around the 16-pixel steps and
// on all-255 rows (the largest 16-bit prefix sums).
TEST(BriskKernelsTest, VectorIntegralImageMatchesScalar) {
  const int sizes[][2] = {{1, 1},  {15, 3}, {16, 2},  {17, 5}, {31, 7},
                          {33, 1}, {47, 9}, {640, 3}, {1, 20}};
  for (const auto& size : sizes) {
    for (const velmar::Image<unsigned char>& image :
         {noise(size[0], size[1], 3), uniform(size[0], size[1], 255)}) {
      const std::size_t count = static_cast<std::size_t>(size[0] + 1) * (size[1] + 1);
      std::vector<uint32_t> expected(count), actual(count, 0xDEADBEEF);
      velmar::computeIntegralImage(expected.data(), image.data, size[0] + 1,
                                   static_cast<int>(count));
      briskIntegralImageSse2(image.data, size[0], size[1], actual.data());
      ASSERT_EQ(actual, expected) << size[0] << " x " << size[1];
    }
  }
}

// The shared table of a scale, held for the whole test program (tables live only while used).
const BriskPattern& patternOf(float scale) {
  static std::map<float, std::shared_ptr<const BriskPattern>> held;
  std::shared_ptr<const BriskPattern>& table = held[scale];
  if (table == nullptr) table = BriskPattern::forScale(scale);
  return *table;
}

// The vector sampler against the scalar one: every scale index and random rotations, at random
// positions inside the border, on whole and half pixel positions (box edges on exact halves)
// and at the border itself.
TEST(BriskKernelsTest, VectorSamplerMatchesScalarOnRandomImages) {
  struct Case {
    float patternScale;
    int width, height;
    int image;  // 0: noise, 1: texture, 2: all 255
  };
  const Case cases[] = {
      {1.0f, 451, 447, 0}, {1.0f, 463, 455, 1},  {1.0f, 449, 451, 2},
      {0.5f, 233, 241, 0}, {0.75f, 339, 341, 1}, {2.0f, 877, 871, 0},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    const BriskPattern& pattern = patternOf(c.patternScale);
    const FrameData data =
        frameOf(c.image == 0   ? noise(c.width, c.height, rng())
                : c.image == 1 ? brisk_test::texturedImage(c.width, c.height, rng())
                               : uniform(c.width, c.height, 255));
    const BriskFrame frame = data.frame();
    int compared = 0;
    for (int scale = 0; scale < BriskPattern::kScales; ++scale) {
      const float border = static_cast<float>(pattern.sizeList[scale]);
      const float maxX = static_cast<float>(c.width) - border,
                  maxY = static_cast<float>(c.height) - border;
      if (maxX <= border || maxY <= border) continue;
      std::uniform_real_distribution<float> ux(border, maxX), uy(border, maxY);
      for (int k = 0; k < 24; ++k) {
        float kx = ux(rng), ky = uy(rng);
        if (k % 4 == 1) kx = std::floor(kx), ky = std::floor(ky) + 0.5f;
        if (k % 4 == 2) kx = std::floor(kx) + 0.5f, ky = std::floor(ky);
        if (k == 3) kx = border, ky = border;
        if (k == 7) kx = std::nextafter(maxX, 0.0f), ky = std::nextafter(maxY, 0.0f);
        const int rotation = static_cast<int>(rng() % BriskPattern::kRotations);
        int32_t expected[kMaxPoints], actual[kMaxPoints];
        sampleBriskPatternScalar(frame, pattern, kx, ky, scale, rotation, expected);
        sampleBriskPatternSse2(frame, pattern, kx, ky, scale, rotation, actual);
        for (int p = 0; p < kMaxPoints; ++p) {
          ASSERT_EQ(actual[p], expected[p])
              << "pattern scale " << c.patternScale << " scale " << scale << " rotation "
              << rotation << " point " << p << " at " << kx << "," << ky;
        }
        ++compared;
      }
    }
    EXPECT_GT(compared, 24 * 10) << c.patternScale;
  }
}

// Sample values over their whole range (0 to 255 x 1024 and a little above), with many ties.
std::vector<int32_t> randomValues(std::mt19937& rng, int round) {
  std::vector<int32_t> values(kMaxPoints, 0);
  for (int p = 0; p < 60; ++p) {
    switch (round % 3) {
      case 0:
        values[p] = static_cast<int32_t>(rng() % 262145);
        break;
      case 1:
        values[p] = (rng() & 1) != 0 ? 0 : 262144;  // extreme differences
        break;
      default:
        values[p] = 100000 + static_cast<int32_t>(rng() % 5);  // ties and small differences
        break;
    }
  }
  return values;
}

TEST(BriskKernelsTest, VectorGradientMatchesScalar) {
  std::mt19937 rng(5);
  // At pattern scale 0.1 the weights are too large for the 16-bit split: scalar fallback.
  for (float scale : {1.0f, 0.5f, 2.0f, 0.1f}) {
    const BriskPattern& pattern = patternOf(scale);
    EXPECT_EQ(pattern.longPairBlocks.empty(), scale == 0.1f) << scale;
    for (int round = 0; round < 300; ++round) {
      const std::vector<int32_t> values = randomValues(rng, round);
      int32_t expectedX, expectedY, actualX, actualY;
      briskGradientScalar(pattern, values.data(), expectedX, expectedY);
      briskGradientSse2(pattern, values.data(), actualX, actualY);
      ASSERT_EQ(actualX, expectedX) << scale << " round " << round;
      ASSERT_EQ(actualY, expectedY) << scale << " round " << round;
    }
  }
}

// Every long pair sits in exactly one block lane, with its own weights.
TEST(BriskKernelsTest, LongPairBlocksHoldEveryPairOnce) {
  const BriskPattern& pattern = patternOf(1.0f);
  std::vector<int> seen(kMaxPoints * kMaxPoints, 0);
  for (const BriskPattern::LongPairBlock& block : pattern.longPairBlocks) {
    for (int l = 0; l < 4; ++l) {
      if (block.packedDx[l] == 0 && block.packedDy[l] == 0) continue;
      const int i = static_cast<int>(block.first) + l, j = static_cast<int>(block.fixed);
      ASSERT_LT(i, 60);
      ++seen[i * kMaxPoints + j];
    }
  }
  for (const BriskPattern::LongPair& pair : pattern.longPairs) {
    EXPECT_EQ(seen[pair.i * kMaxPoints + pair.j], 1) << pair.i << "," << pair.j;
  }
  EXPECT_LT(pattern.longPairBlocks.size(), pattern.longPairs.size() / 3);
}

TEST(BriskKernelsTest, VectorBitsMatchScalar) {
  std::mt19937 rng(9);
  for (float scale : {1.0f, 0.5f}) {
    const BriskPattern& pattern = patternOf(scale);
    const std::size_t bytes = static_cast<std::size_t>(pattern.descriptorBytes);
    for (int round = 0; round < 300; ++round) {
      const std::vector<int32_t> values = randomValues(rng, round);
      std::vector<unsigned char> expected(bytes, 0xAB), actual(bytes, 0xCD);
      packBriskBitsScalar(pattern, values.data(), expected.data());
      packBriskBitsSse2(pattern, values.data(), actual.data());
      ASSERT_EQ(actual, expected) << scale << " round " << round;
    }
  }
  // Bit b is bit b % 8 of byte b / 8: values rising with the index set every bit (i > j),
  // falling ones none.
  const BriskPattern& pattern = patternOf(1.0f);
  std::vector<int32_t> rising(kMaxPoints), falling(kMaxPoints);
  for (int p = 0; p < kMaxPoints; ++p) rising[p] = p, falling[p] = 1000 - p;
  std::vector<unsigned char> bits(64);
  packBriskBitsSse2(pattern, rising.data(), bits.data());
  EXPECT_EQ(bits, std::vector<unsigned char>(64, 0xFF));
  packBriskBitsSse2(pattern, falling.data(), bits.data());
  EXPECT_EQ(bits, std::vector<unsigned char>(64, 0));
}

}  // namespace
}  // namespace briskyBusiness
