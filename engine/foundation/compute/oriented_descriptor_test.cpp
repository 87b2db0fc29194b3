#include "engine/foundation/compute/oriented_descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace cmp {
namespace {

constexpr int kSize = 64;  // square test level; the corner sits in the middle
constexpr int kCentre = 32;

struct Patch {
  std::vector<unsigned char> pixels = std::vector<unsigned char>(kSize * kSize, 100);
  unsigned char& at(int dx, int dy) { return pixels[(kCentre + dy) * kSize + kCentre + dx]; }
};

struct Described {
  float angle = -1.0f;
  std::array<unsigned char, 32> descriptor{};
  short position[2] = {0, 0};
  float response = 0.0f;
};

Described describe(const Patch& patch, bool halfUp, float sx = 1.0f, float sy = 1.0f,
                   int x = kCentre, int y = kCentre) {
  std::vector<float> scores(kSize * kSize, 0.0f);
  scores[y * kSize + x] = 0.75f;
  const unsigned short corner[2] = {static_cast<unsigned short>(x), static_cast<unsigned short>(y)};
  Described out;
  (halfUp ? describeCornersHalfUp : describeCorners)(
      patch.pixels.data(), scores.data(), &out.response, corner, out.position,
      out.descriptor.data(), &out.angle, 1, sx, sy, kSize);
  return out;
}

TEST(OrientedDescriptorTest, RotatedOffsetsRoundEitherWay) {
  struct Case {
    float value;
    int awayFromZero;
    int halfUp;
  };
  const Case cases[] = {{-2.5f, -3, -2}, {2.5f, 3, 3},  {-3.0f, -3, -2}, {-1.7f, -2, -1},
                        {-0.5f, -1, 0},  {1.49f, 1, 1}, {0.0f, 0, 0},    {12.5f, 13, 13}};
  for (const Case& c : cases) {
    EXPECT_EQ(roundHalfAwayFromZero(c.value), c.awayFromZero) << c.value;
    EXPECT_EQ(roundHalfUpTruncated(c.value), c.halfUp) << c.value;
  }
  // The rotated-offset range rounds as std::round does: a fine grid, and every half with its
  // two float neighbours.
  for (int i = -20000; i <= 20000; ++i) {
    const float v = static_cast<float>(i) * 0.001f;
    ASSERT_EQ(roundHalfAwayFromZero(v), static_cast<int>(std::round(v))) << v;
  }
  for (int k = -20; k <= 20; ++k) {
    const float half = static_cast<float>(k) + 0.5f;
    for (float v : {std::nextafter(half, -100.0f), half, std::nextafter(half, 100.0f)}) {
      ASSERT_EQ(roundHalfAwayFromZero(v), static_cast<int>(std::round(v))) << v;
    }
  }
}

TEST(OrientedDescriptorTest, AngleFollowsTheBrighterHalfOfThePatch) {
  struct Case {
    const char* brighter;
    bool (*inBrightHalf)(int dx, int dy);
    float angle;
  };
  const Case cases[] = {
      {"right", [](int dx, int) { return dx > 0; }, 0.0f},
      {"below", [](int, int dy) { return dy > 0; }, 90.0f},
      {"left", [](int dx, int) { return dx < 0; }, 180.0f},
      {"above", [](int, int dy) { return dy < 0; }, 270.0f},
  };
  for (const Case& c : cases) {
    Patch patch;
    for (int dy = -20; dy <= 20; ++dy) {
      for (int dx = -20; dx <= 20; ++dx) {
        if (c.inBrightHalf(dx, dy)) patch.at(dx, dy) = 180;
      }
    }
    EXPECT_FLOAT_EQ(describe(patch, false).angle, c.angle) << c.brighter;
  }
}

TEST(OrientedDescriptorTest, UniformPatchHasAngleZeroAndNoSetBit) {
  const Described out = describe(Patch(), false);
  EXPECT_EQ(out.angle, 0.0f);
  for (unsigned char byte : out.descriptor) EXPECT_EQ(byte, 0);
  EXPECT_EQ(out.response, 0.75f);  // copied from the score map
}

// Pixels raised above a flat 100 so that, with the corner's angle still exactly 0, the first
// eight tests of the pattern are true and all the others false. (14, -5) and (13, -4) lie
// outside every test and only cancel the vertical moment.
TEST(OrientedDescriptorTest, FirstProducedByteIsStoredAtMemoryPositionThree) {
  struct Raise {
    int dx, dy, by;
  };
  const Raise raises[] = {{-4, 3, 1}, {7, -12, 1},  {2, 12, 1},  {-2, -13, 1}, {-2, -4, 1},
                          {9, 5, 1},  {12, -13, 2}, {0, 7, 1},   {-11, -8, 1}, {-8, 2, 1},
                          {2, 6, 2},  {-1, 12, 1},  {-9, 9, 1},  {-13, -2, 1}, {-3, -9, 1},
                          {-3, 9, 1}, {1, 6, 1},    {14, -5, 5}, {13, -4, 1}};
  Patch patch;
  for (const Raise& r : raises) patch.at(r.dx, r.dy) = static_cast<unsigned char>(100 + r.by);
  const Described out = describe(patch, false);
  ASSERT_EQ(out.angle, 0.0f);
  for (int m = 0; m < 32; ++m) EXPECT_EQ(out.descriptor[m], m == 3 ? 255 : 0) << "byte " << m;
  EXPECT_EQ(storedDescriptorByte(0), 3);
  EXPECT_EQ(storedDescriptorByte(5), 6);
  EXPECT_EQ(storedDescriptorByte(31), 28);
}

// Pair 2 of byte 0 compares (-11, 9) with (-8, 2). The half-up rounding samples negative
// coordinates one step nearer zero, (-10, 9) and (-7, 2); darkening (-10, 9) only flips the bit
// for that rounding. (0, 15) outside the tests keeps the angle at exactly 0.
TEST(OrientedDescriptorTest, HalfUpRoundingSamplesNegativeOffsetsNearerZero) {
  Patch patch;
  patch.at(-10, 9) = 50;  // m10 += 500, m01 -= 450
  patch.at(0, 15) = 130;  // m01 += 450
  const Described away = describe(patch, false);
  const Described halfUp = describe(patch, true);
  ASSERT_EQ(away.angle, 0.0f);
  ASSERT_EQ(halfUp.angle, 0.0f);
  const int memoryByte = storedDescriptorByte(0);
  EXPECT_EQ(away.descriptor[memoryByte] & 4, 0);
  EXPECT_EQ(halfUp.descriptor[memoryByte] & 4, 4);
}

TEST(OrientedDescriptorTest, ScaledPositionsTruncate) {
  struct Case {
    int x, y;
    float sx, sy;
    short expectedX, expectedY;
  };
  const Case cases[] = {
      {30, 32, 1.50235f, 1.5f, 45, 48}, {33, 31, 2.0f, 2.0f, 66, 62}, {25, 27, 1.0f, 1.0f, 25, 27}};
  for (const Case& c : cases) {
    const Described out = describe(Patch(), false, c.sx, c.sy, c.x, c.y);
    EXPECT_EQ(out.position[0], c.expectedX);
    EXPECT_EQ(out.position[1], c.expectedY);
  }
}

}  // namespace
}  // namespace cmp
