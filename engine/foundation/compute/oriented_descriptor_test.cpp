#include "engine/foundation/compute/oriented_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/foundation/compute/kernel_test_support.h"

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

// Everything describeCorners writes, for comparing the vector and scalar forms byte for byte.
struct Outputs {
  explicit Outputs(std::size_t count)
      : responses(count), angles(count), positions(2 * count), descriptors(32 * count) {}
  std::vector<float> responses;
  std::vector<float> angles;
  std::vector<short> positions;
  std::vector<unsigned char> descriptors;
};

using DescribeFunction = void (*)(const unsigned char*, const float*, float*, const unsigned short*,
                                  short*, unsigned char*, float*, int, float, float, int);

Outputs run(DescribeFunction function, const std::vector<unsigned char>& pixels,
            const std::vector<float>& scores, const std::vector<unsigned short>& corners, int W) {
  const std::size_t count = corners.size() / 2;
  Outputs out(count);
  function(pixels.data(), scores.data(), out.responses.data(), corners.data(), out.positions.data(),
           out.descriptors.data(), out.angles.data(), static_cast<int>(count), 1.50235f, 2.0f, W);
  return out;
}

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// Runs both roundings in both forms on the given corners and reports the first difference.
void expectVectorMatchesScalar(const std::vector<unsigned char>& pixels,
                               const std::vector<unsigned short>& corners, int W,
                               const char* what) {
  std::vector<float> scores(pixels.size());
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>(i) * 0.25f;
  struct Form {
    const char* rounding;
    DescribeFunction vector;
    DescribeFunction scalar;
  };
  const Form forms[] = {{"half away from zero", describeCorners, describeCornersScalar},
                        {"half up", describeCornersHalfUp, describeCornersHalfUpScalar}};
  for (const Form& form : forms) {
    const Outputs vector = run(form.vector, pixels, scores, corners, W);
    const Outputs scalar = run(form.scalar, pixels, scores, corners, W);
    EXPECT_TRUE(sameBytes(vector.angles, scalar.angles)) << what << ", " << form.rounding;
    EXPECT_TRUE(sameBytes(vector.responses, scalar.responses)) << what << ", " << form.rounding;
    EXPECT_TRUE(sameBytes(vector.positions, scalar.positions)) << what << ", " << form.rounding;
    for (std::size_t k = 0; k < corners.size() / 2; ++k) {
      ASSERT_EQ(
          std::memcmp(vector.descriptors.data() + 32 * k, scalar.descriptors.data() + 32 * k, 32),
          0)
          << what << ", " << form.rounding << ": corner (" << corners[2 * k] << ", "
          << corners[2 * k + 1] << ")";
    }
  }
}

// Random bytes, and random flat rectangles (corners and edges at every angle), on levels of odd
// and even sizes; positions at least 20 pixels inside are corners (on the widest level whose
// stride the vector form takes, every 61st column), so the patch and the rotated tests reach
// every border the kernel may touch.
TEST(OrientedDescriptorTest, VectorFormsMatchTheScalarFormsOnRandomLevels) {
  struct Case {
    int width, height, columnStep;
  };
  const Case cases[] = {{41, 41, 1},  {47, 53, 1},  {64, 45, 1},     {97, 61, 1},
                        {131, 67, 1}, {203, 43, 1}, {32767, 41, 61}, {32769, 42, 61}};
  for (const Case& size : cases) {
    const int W = size.width, H = size.height;
    std::vector<unsigned short> corners;
    for (int y = 20; y < H - 20; ++y) {
      for (int x = 20; x < W - 20; x += size.columnStep) {
        corners.push_back(static_cast<unsigned short>(x));
        corners.push_back(static_cast<unsigned short>(y));
      }
    }
    const std::vector<unsigned char> noise =
        testing::randomBytes(static_cast<std::size_t>(W) * H, static_cast<uint32_t>(W * 31 + H));
    expectVectorMatchesScalar(noise, corners, W, "random bytes");

    std::vector<unsigned char> rectangles(static_cast<std::size_t>(W) * H, 90);
    std::mt19937 random(static_cast<uint32_t>(W + H));
    std::uniform_int_distribution<int> value(0, 255);
    for (int n = 0; n < W * H / 100; ++n) {
      const int w = 3 + value(random) % 20, h = 3 + value(random) % 20;
      const int x0 = value(random) * W / 256 - 5, y0 = value(random) * H / 256 - 5;
      const auto shade = static_cast<unsigned char>(value(random));
      for (int y = std::max(0, y0); y < std::min(H, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(W, x0 + w); ++x) rectangles[y * W + x] = shade;
      }
    }
    expectVectorMatchesScalar(rectangles, corners, W, "rectangles");
  }
}

// Some angles rotate pattern offsets onto exact halves (x.5 and -x.5), where the two roundings
// and the vector compares must agree with the scalar rule. Random texture that is symmetric
// about the corner has no moments, so four raised pixels on the axes set m10 and m01 exactly,
// while a sample moved by a wrong rounding still reads another value. Listed moments whose
// angles each put two offsets on positive and two on negative halves, then a coarse grid; the
// halves met are counted so that the test cannot silently stop covering them.
TEST(OrientedDescriptorTest, VectorFormsMatchTheScalarFormsWhereOffsetsFallOnHalves) {
  std::vector<std::array<int, 2>> moments = {{-599, -404}, {-593, -149}, {-564, 412}, {-559, -599}};
  for (int m10 = -600; m10 <= 600; m10 += 75) {
    for (int m01 = -600; m01 <= 600; m01 += 75) moments.push_back({m10, m01});
  }
  int negativeHalves = 0;
  int positiveHalves = 0;
  Patch texture;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(0, 200);
  for (int dy = -kCentre + 1; dy < kCentre; ++dy) {
    for (int dx = -kCentre + 1; dx < kCentre; ++dx) {
      if (dy < 0 || (dy == 0 && dx < 0)) continue;
      texture.at(dx, dy) = texture.at(-dx, -dy) = static_cast<unsigned char>(value(random));
    }
  }
  for (const auto& [m10, m01] : moments) {
    Patch patch = texture;
    patch.at(m10 >= 0 ? 15 : -15, 0) += static_cast<unsigned char>(std::abs(m10) / 15);
    patch.at(m10 >= 0 ? 1 : -1, 0) += static_cast<unsigned char>(std::abs(m10) % 15);
    patch.at(0, m01 >= 0 ? 15 : -15) += static_cast<unsigned char>(std::abs(m01) / 15);
    patch.at(0, m01 >= 0 ? 1 : -1) += static_cast<unsigned char>(std::abs(m01) % 15);
    const float angle = patchOrientationScalar(patch.pixels.data(), kSize, kCentre, kCentre);
    const float c = std::cos(angle * 0.017453292f);
    const float s = std::sin(angle * 0.017453292f);
    for (const OrientationPair& pair : orientationPattern) {
      for (const float value : {pair.x1 * c - pair.y1 * s, pair.x1 * s + pair.y1 * c,
                                pair.x2 * c - pair.y2 * s, pair.x2 * s + pair.y2 * c}) {
        const float fraction = value - std::trunc(value);
        if (fraction == 0.5f) ++positiveHalves;
        if (fraction == -0.5f) ++negativeHalves;
      }
    }
    const std::vector<unsigned short> corner = {kCentre, kCentre};
    expectVectorMatchesScalar(patch.pixels, corner, kSize, "moments on the axes");
  }
  EXPECT_GE(positiveHalves, 8);
  EXPECT_GE(negativeHalves, 8);
}

}  // namespace
}  // namespace cmp
