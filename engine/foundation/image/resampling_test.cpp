/*
 * Checks halfsample against blocks worked out by hand, then on random images against
 * halfsampleScalar and a per-pixel restatement of the rounding rule, and last with sizes too small
 * to give a pixel. Output buffers start filled with a known value, so that a stray write shows up
 * as a changed byte.
 */
#include "engine/foundation/image/resampling.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velmar {
namespace {

// Direct transcription of the rule: vertical pairs first, each mean rounded up at one half.
unsigned char referenceHalf(const std::vector<unsigned char>& s, int w, int x, int y) {
  const int a = s[2 * y * w + 2 * x], b = s[2 * y * w + 2 * x + 1];
  const int c = s[(2 * y + 1) * w + 2 * x], d = s[(2 * y + 1) * w + 2 * x + 1];
  return static_cast<unsigned char>((((a + c + 1) >> 1) + ((b + d + 1) >> 1) + 1) >> 1);
}

TEST(HalfsampleTest, TwoByTwoBlocks) {
  struct Case {
    std::vector<unsigned char> block;  // a, b, c, d
    unsigned char expected;
  };
  // Means round up at both stages, so {0, 0, 0, 1} gives 1: its columns give 0 and 1, then (0 + 1
  // + 1) >> 1 = 1, where one rounded mean of all four would give 0.
  const Case cases[] = {
      {{0, 1, 1, 1}, 1},    {{0, 0, 0, 1}, 1},       {{255, 255, 255, 255}, 255}, {{0, 0, 0, 0}, 0},
      {{255, 0, 0, 0}, 64}, {{0, 255, 255, 0}, 128}, {{10, 20, 30, 40}, 25},      {{1, 2, 2, 1}, 2},
  };
  for (const Case& c : cases) {
    unsigned char out = 77;
    halfsample(&out, c.block.data(), 2, 4);
    EXPECT_EQ(out, c.expected) << int(c.block[0]) << "," << int(c.block[1]) << ","
                               << int(c.block[2]) << "," << int(c.block[3]);
  }
}

TEST(HalfsampleTest, VectorMatchesScalarAndRuleOnOddSizes) {
  std::mt19937 rng(7);
  // Width 31 gives 15 output pixels, one short of a 16-pixel vector step; 32 gives exactly one
  // step, 33 adds a column to ignore, and 1x1 gives no output.
  const int sizes[][2] = {{1, 1},  {2, 2},  {3, 5},   {31, 7},  {32, 4},
                          {33, 9}, {64, 8}, {65, 33}, {97, 13}, {640, 6}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    std::vector<unsigned char> src(w * h);
    for (auto& v : src) v = static_cast<unsigned char>(rng());
    const int ow = w / 2, oh = h / 2;
    // Sentinel tail: nothing may be written past the ow x oh result.
    std::vector<unsigned char> fast(ow * oh + 16, 0xAB), slow(ow * oh + 16, 0xAB);
    halfsample(fast.data(), src.data(), w, w * h);
    halfsampleScalar(slow.data(), src.data(), w, w * h);
    // Whole buffers are compared, tail included; the 0xAB loop below catches an overrun that both
    // forms share.
    ASSERT_EQ(fast, slow) << w << "x" << h;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) ASSERT_EQ(fast[y * ow + x], referenceHalf(src, w, x, y));
    for (int i = ow * oh; i < ow * oh + 16; ++i) ASSERT_EQ(fast[i], 0xAB);
  }
}

TEST(HalfsampleTest, DegenerateSizesWriteNothing) {
  const std::vector<unsigned char> src(64, 200);
  struct Case {
    int width, count;
  };
  // Width 1 halves to no columns, and 7 elements at width 8 do not fill one row.
  for (const Case c : {Case{0, 64}, Case{-4, 64}, Case{1, 64}, Case{8, 7}, Case{8, 0}}) {
    std::vector<unsigned char> out(64, 9);
    halfsample(out.data(), src.data(), c.width, c.count);
    EXPECT_EQ(out, std::vector<unsigned char>(64, 9)) << c.width << " " << c.count;
  }
}

}  // namespace
}  // namespace velmar
