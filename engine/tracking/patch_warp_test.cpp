/*
 * Exercises warpPatch through one helper, warp, which hands it buffers full of stale bytes and
 * returns all outputs together. Random images serve for rejected windows, clipping, the
 * valid-pixel limit, and blending with a mask, with expected values taken straight from source
 * pixels. Two further tests compare the two bilinear code paths on random maps, and a photograph's
 * patch with a double-precision calculation. The homographies map source to destination, so
 * expected source positions come from undoing the map.
 */
#include "engine/tracking/patch_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using tracking_test::randomImage;

using Homography = std::array<float, 9>;
constexpr Homography kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Moves source positions by (dx, dy), so destination pixel x reads source x - dx.
Homography translation(float dx, float dy) { return {1, 0, dx, 0, 1, dy, 0, 0, 1}; }

struct WarpResult {
  bool ok = false;
  bool incomplete = false;
  std::vector<unsigned char> patch, validity;
  int validCount() const {
    int count = 0;
    // Adds the bytes instead of counting non-zero ones, so a leftover 0xCD or a flag other than 1
    // would upset the total.
    for (unsigned char v : validity) count += v;
    return count;
  }
};

// Without a mask, a bilinear call takes the four-lane path; with one it goes pixel by pixel. The
// mask needs one byte per source pixel in packed rows.
WarpResult warp(const Layer<unsigned char>& source, int destinationWidth, int destinationHeight,
                const Homography& h, int n, float cx, float cy, bool bilinear,
                const unsigned char* sourceMask = nullptr) {
  WarpResult result;
  // Stale content that the warp must clear.
  result.patch.assign(static_cast<std::size_t>(n * n), 0xAB);
  result.validity.assign(static_cast<std::size_t>(n * n), 0xCD);
  result.ok = warpPatch(result.patch.data(), n, source.data, SourceWidth(source.width),
                        SourceHeight(source.height), DestinationHeight(destinationHeight),
                        DestinationWidth(destinationWidth), h, bilinear, cx, cy,
                        result.validity.data(), result.incomplete, sourceMask);
  return result;
}

TEST(WarpPatch, WindowsOutsideTheDestinationOrSingularMapsGiveNothing) {
  const Layer<unsigned char> source = randomImage(40, 30, 1);
  struct Case {
    std::string what;
    Homography h;
    float cx, cy;
  };
  // With n = 8 the windows start 4 before the centre: column 56 is past width 50, rows -8 to -1
  // end just short of row 0, and -8.5 floors to -9, so the columns end at -2. In the singular
  // matrix the second row is twice the first.
  const std::vector<Case> cases = {
      {"right of the destination", kIdentity, 60.0f, 10.0f},
      {"above the destination", kIdentity, 10.0f, -4.0f},
      {"left of the destination", kIdentity, -4.5f, 10.0f},
      {"singular homography", {1, 2, 3, 2, 4, 6, 0, 0, 1}, 10.0f, 10.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WarpResult r = warp(source, 50, 20, c.h, 8, c.cx, c.cy, true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.incomplete);
    EXPECT_EQ(r.patch, std::vector<unsigned char>(64, 0));
    EXPECT_EQ(r.validity, std::vector<unsigned char>(64, 0));
  }
}

// Widths and heights differ in both images, so exchanging them would show: clipping rows by 50
// instead of 20 would keep all 8.
TEST(WarpPatch, NonSquareImagesClipTheWindowByTheDestinationHeight) {
  // Source 40 wide and 30 high; destination 50 wide and 20 high; destination = source + (5, -3).
  const Layer<unsigned char> source = randomImage(40, 30, 2);
  // The shift and the centre are whole numbers, so both modes must return exact source bytes.
  for (bool bilinear : {false, true}) {
    SCOPED_TRACE(bilinear ? "bilinear" : "nearest");
    const WarpResult r = warp(source, 50, 20, translation(5, -3), 8, 25.0f, 18.0f, bilinear);
    // The window's rows 14..21 are cut at the destination's last row 19.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.incomplete);
    EXPECT_EQ(r.validCount(), 6 * 8);
    for (int row = 0; row < 8; ++row) {
      for (int column = 0; column < 8; ++column) {
        const std::size_t i = static_cast<std::size_t>(row * 8 + column);
        if (row < 6) {
          // Destination (21 + column, 14 + row) comes from source (16 + column, 17 + row).
          EXPECT_EQ(r.patch[i], source.row(17 + row)[16 + column]) << row << "," << column;
          EXPECT_EQ(r.validity[i], 1);
        } else {
          // Rows cut off by the destination keep the cleared value, not the helper's stale bytes.
          EXPECT_EQ(r.patch[i], 0);
          EXPECT_EQ(r.validity[i], 0);
        }
      }
    }
  }
}

TEST(WarpPatch, IdentityCopiesAndCountsValidPixels) {
  struct Case {
    std::string what;
    int sourceWidth, sourceHeight;
    bool ok, incomplete;
    int valid;
  };
  // An 8x8 window centred on (4, 4) of a large destination covers the whole small source.
  const std::vector<Case> cases = {
      {"whole window inside the source", 40, 30, true, false, 64},
      {"9 source pixels", 3, 3, true, true, 9},
      {"8 source pixels", 4, 2, false, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Layer<unsigned char> source = randomImage(c.sourceWidth, c.sourceHeight, 3);
    // The window starts at (0, 0) under the identity map, so patch coordinates equal source
    // coordinates. The 3x3 and 4x2 sources put the count on either side of the limit of 9.
    const WarpResult r = warp(source, 100, 100, kIdentity, 8, 4.0f, 4.0f, false);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.incomplete, c.incomplete);
    EXPECT_EQ(r.validCount(), c.valid);
    // Runs for the failing case as well: with 8 valid pixels the call returns false, yet the
    // sampled bytes remain in the patch.
    for (int y = 0; y < std::min(8, c.sourceHeight); ++y) {
      for (int x = 0; x < std::min(8, c.sourceWidth); ++x) {
        EXPECT_EQ(r.patch[static_cast<std::size_t>(y * 8 + x)], source.row(y)[x]);
      }
    }
  }
}

TEST(WarpPatch, BilinearWeightsAndSourceMask) {
  const Layer<unsigned char> source = randomImage(30, 30, 4);
  // Source = destination + (2, 0.5): an integer column, rows half-way between two pixels.
  const WarpResult r = warp(source, 30, 30, translation(-2.0f, -0.5f), 6, 10.0f, 10.0f, true);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.incomplete);
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 6; ++column) {
      // The window begins at 10 - 3 = 7. Adding the 2 columns gives sx, and the extra half row
      // puts the sample midway between sy and sy + 1.
      const int sx = 7 + column + 2, sy = 7 + row;
      const int expected = (source.row(sy)[sx] + source.row(sy + 1)[sx]) / 2;
      // The tolerance of 1 covers truncation in the blend and in the integer division.
      EXPECT_NEAR(r.patch[static_cast<std::size_t>(row * 6 + column)], expected, 1)
          << row << "," << column;
    }
  }
  // A masked-out source pixel counts as 0 in its neighbours' blend and makes its own patch
  // pixel invalid.
  std::vector<unsigned char> mask(30 * 30, 255);
  // Closes the pixel at row 10, column 12, which is patch column 12 - 2 - 7 = 3.
  mask[static_cast<std::size_t>(10 * 30 + 12)] = 0;
  const WarpResult masked =
      warp(source, 30, 30, translation(-2.0f, -0.5f), 6, 10.0f, 10.0f, true, mask.data());
  // Patch (row, column) = (3, 3) reads source rows 10 and 11 of column 12; (2, 3) rows 9, 10.
  EXPECT_EQ(masked.validity[3 * 6 + 3], 0);
  // Both rows weigh one half and the closed one counts as 0, which leaves half of row 11.
  EXPECT_NEAR(masked.patch[3 * 6 + 3], source.row(11)[12] / 2, 1);
  // This sample lies at source row 9.5, so its own pixel is in row 9 and open: it stays valid
  // though the blend has lost row 10.
  EXPECT_EQ(masked.validity[2 * 6 + 3], 1);
  EXPECT_NEAR(masked.patch[2 * 6 + 3], source.row(9)[12] / 2, 1);
  // Of the 36 pixels only the one whose truncated position is the closed pixel drops out.
  EXPECT_EQ(masked.validCount(), 35);
  EXPECT_TRUE(masked.incomplete);
}

// The unmasked bilinear warp samples four pixels at a time; the masked one pixel by pixel.
// With a mask open everywhere both must give the same bytes, including windows that leave the
// source, steep perspective and positions on the last row and column.
TEST(WarpPatch, UnmaskedBilinearMatchesAnOpenMaskBitForBit) {
  const Layer<unsigned char> source = randomImage(37, 29, 11);
  const std::vector<unsigned char> open(static_cast<std::size_t>(37 * 29), 255);
  // The fixed seed repeats the same sequence on each run, so the trial number printed on failure
  // identifies the case.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> near(-0.3f, 0.3f);
  std::uniform_real_distribution<float> shift(-20.0f, 20.0f);
  std::uniform_real_distribution<float> perspective(-0.01f, 0.01f);
  // Reaches beyond the 41 x 33 destination on all sides, so clipped and fully rejected windows are
  // compared too.
  std::uniform_real_distribution<float> centre(-5.0f, 45.0f);
  int compared = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    // Elements of a braced list are evaluated from left to right, so the draws keep a defined
    // order.
    const Homography h = {1.0f + near(random), near(random), shift(random),
                          near(random), 1.0f + near(random), shift(random),
                          perspective(random), perspective(random), 1.0f};
    // Sizes run from 3 to 16, which covers every remainder of a row length divided by four, and so
    // partial last groups.
    const int n = 3 + trial % 14;
    const float cx = centre(random), cy = centre(random);
    const WarpResult plain = warp(source, 41, 33, h, n, cx, cy, true);
    const WarpResult masked = warp(source, 41, 33, h, n, cx, cy, true, open.data());
    ASSERT_EQ(plain.ok, masked.ok) << trial;
    ASSERT_EQ(plain.incomplete, masked.incomplete) << trial;
    // Compares whole buffers, so bytes at invalid pixels must agree as well.
    ASSERT_EQ(plain.patch, masked.patch) << trial;
    ASSERT_EQ(plain.validity, masked.validity) << trial;
    compared += plain.validCount();
  }
  // Guards against an empty success: if nearly all windows missed the source, the zeroed buffers
  // would match without testing the sampling.
  EXPECT_GT(compared, 20000);
}

TEST(WarpPatch, FollowsAPerspectiveMapOfAPhotograph) {
  const Layer<unsigned char> photo = tracking_test::loadGreyPhoto("astronaut.png");
  ASSERT_GT(photo.width, 0);
  // Destination = H * source: rotation, scale 0.8 and a mild perspective.
  const float angle = 0.3f;
  const Homography h = {0.8f * std::cos(angle),
                        -0.8f * std::sin(angle),
                        120.0f,
                        0.8f * std::sin(angle),
                        0.8f * std::cos(angle),
                        40.0f,
                        0.0002f,
                        0.0001f,
                        1.0f};
  // The fractional centres check that the window's offset survives: 200.5 - 8 = 192.5 is the first
  // sampled x, although the window's column is 192.
  for (const auto& centre :
       std::vector<std::array<float, 2>>{{200.5f, 210.0f}, {310.0f, 260.25f}}) {
    const WarpResult r = warp(photo, 640, 480, h, 16, centre[0], centre[1], true);
    ASSERT_TRUE(r.ok);
    const int xs = static_cast<int>(std::floor(centre[0] - 8)),
              ys = static_cast<int>(std::floor(centre[1] - 8));
    for (int row = 0; row < 16; ++row) {
      for (int column = 0; column < 16; ++column) {
        // Invert H in double precision and sample the photo directly.
        const double X = centre[0] - 8 + column, Y = centre[1] - 8 + row;
        // Multiplying X = (h0 x + h1 y + h2) / (h6 x + h7 y + h8) out gives a x + b y = c, and the
        // same for Y gives d x + e y = f. Cramer's rule then solves for the source position
        // without the library's inverse.
        const double a = h[0] - h[6] * X, b = h[1] - h[7] * X, c = X * h[8] - h[2];
        const double d = h[3] - h[6] * Y, e = h[4] - h[7] * Y, f = Y * h[8] - h[5];
        const double sx = (c * e - b * f) / (a * e - b * d), sy = (a * f - c * d) / (a * e - b * d);
        double expected = 0.0;
        ASSERT_TRUE(tracking_test::sampleBilinear(photo, sx, sy, expected));
        // Truncating to a byte can lose almost 1; the extra 0.01 leaves room for single-precision
        // error.
        EXPECT_NEAR(r.patch[static_cast<std::size_t>(row * 16 + column)], expected, 1.01)
            << "destination " << xs + column << "," << ys + row;
      }
    }
  }
}

}  // namespace
}  // namespace velmar
