/*
 * Checks the RGB to NV12 conversion in three ways: against known video-range colours, against the
 * unrounded chroma formula, and byte for byte against a plain pixel loop. The first two allow a
 * difference of one for integer rounding, whereas the last allows none, so the block-wise paths
 * must agree exactly with the scalar arithmetic. Padded input rows and a guard byte behind the
 * output expose a wrong stride or a write past the frame.
 */
#include "platform/capture/nv12.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zentavio::platform::host {
namespace {

TEST(Nv12Test, VideoRangeValuesOfReferenceColours) {
  struct Case {
    int r, g, b;
    int y, u, v;
  };
  // The table holds rounded reference values, hence the tolerance of one below. Pure red gives (66
  // * 255 + 128) >> 8 = 66, plus 16 is 82, against the 81 listed.
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 81, 90, 240},
      {0, 255, 0, 145, 54, 34},       {0, 0, 255, 41, 240, 110}, {128, 128, 128, 126, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    // A 2x2 frame of one colour: one chroma pair.
    std::vector<uint8_t> rgb;
    for (int k = 0; k < 4; ++k) rgb.insert(rgb.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
    std::vector<uint8_t> nv12(nv12ByteSize(2, 2));
    rgbToNv12(rgb.data(), 2, 2, 6, nv12.data());
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(nv12[k], c.y, 1);
    // Four luma bytes come first, so the single U,V pair sits at offsets 4 and 5.
    EXPECT_NEAR(nv12[4], c.u, 1);
    EXPECT_NEAR(nv12[5], c.v, 1);
  }
}

TEST(Nv12Test, LayoutIsTightWithChromaFromTheBlockMean) {
  constexpr int kWidth = 6;
  constexpr int kHeight = 4;
  // One and a half bytes per pixel: (720 + 360) * 1280 = 1382400, and (4 + 2) * 6 = 36.
  EXPECT_EQ(nv12ByteSize(1280, 720), 1382400u);
  EXPECT_EQ(nv12ByteSize(kWidth, kHeight), 36u);
  // Rows padded to 20 bytes; every pixel a different colour.
  constexpr int kStride = 20;
  // A row uses 18 of its 20 bytes. The last two keep the fill value, which would spoil the result
  // if rows were taken as tight.
  std::vector<uint8_t> rgb(kStride * kHeight, 0xEE);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[y * kStride + 3 * x];
      // The largest values are 221, 200 and 255, so no channel wraps.
      p[0] = static_cast<uint8_t>(40 * x + 7 * y);
      p[1] = static_cast<uint8_t>(200 - 30 * y);
      p[2] = static_cast<uint8_t>(17 * x * y);
    }
  }
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight) + 1, 0x55);
  rgbToNv12(rgb.data(), kWidth, kHeight, kStride, nv12.data());
  EXPECT_EQ(nv12.back(), 0x55);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgb[y * kStride + 3 * x];
      EXPECT_EQ(nv12[y * kWidth + x], videoLuma(p[0], p[1], p[2]));
    }
  }
  for (int by = 0; by < kHeight / 2; ++by) {
    for (int bx = 0; bx < kWidth / 2; ++bx) {
      double mean[3] = {0, 0, 0};
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = &rgb[(2 * by + dy) * kStride + 3 * (2 * bx + dx)];
          for (int k = 0; k < 3; ++k) mean[k] += p[k] / 4.0;
        }
      }
      // A chroma row is as many bytes wide as a luma row, with two bytes per block. The last
      // block, by = 1 and bx = 2, starts at 24 + 6 + 4 = 34 and ends the 36 byte frame.
      const uint8_t* uv = &nv12[kWidth * kHeight + by * kWidth + 2 * bx];
      EXPECT_NEAR(uv[0], 128 + (-37.797 * mean[0] - 74.203 * mean[1] + 112.0 * mean[2]) / 255, 1.0);
      EXPECT_NEAR(uv[1], 128 + (112.0 * mean[0] - 93.786 * mean[1] - 18.214 * mean[2]) / 255, 1.0);
    }
  }
}

// Row-at-a-time conversion against a pixel-by-pixel one, on random and saturated images of
// widths that end on a whole and on a half step of the row loops (sixteen pixels, then four),
// with padded rows.
TEST(Nv12Test, MatchesPixelByPixelConversionOnRandomImages) {
  struct Case {
    int width, height, padding;
  };
  // The widths reach the different row steps: 64 uses sixteens alone, 20 is a sixteen and a four,
  // 18 a sixteen and a final pair, and 10 two fours and a final pair.
  const Case cases[] = {{2, 2, 0}, {4, 2, 1}, {6, 4, 0}, {10, 6, 5},
                        {16, 2, 0}, {18, 2, 3}, {20, 4, 0}, {34, 2, 1},
                        {64, 8, 0}, {130, 10, 7}, {642, 4, 2}, {1280, 4, 0}};
  // The fixed seed gives the same images on every run, so a failure can be repeated.
  std::mt19937 random(17);
  for (const Case& c : cases) {
    for (const bool saturated : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " + " << c.padding
                                      << (saturated ? " saturated" : ""));
      const std::ptrdiff_t stride = 3 * c.width + c.padding;
      std::vector<uint8_t> rgb(static_cast<std::size_t>(stride) * c.height);
      // Saturated images hold only 0 and 255, which drives the sums to their extremes: luma
      // reaches 220 * 255 + 128 = 56228, too large for a signed 16-bit lane but within an unsigned
      // one.
      for (uint8_t& v : rgb) v = saturated ? ((random() & 1) ? 255 : 0) : random() & 0xFF;
      std::vector<uint8_t> expected(nv12ByteSize(c.width, c.height));
      uint8_t* uv = expected.data() + c.width * c.height;
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          const uint8_t* p = &rgb[y * stride + 3 * x];
          expected[y * c.width + x] = static_cast<uint8_t>(videoLuma(p[0], p[1], p[2]));
          // A block's chroma is computed once, at its top left pixel. Even sizes keep the other
          // three pixels inside the image.
          if (x % 2 != 0 || y % 2 != 0) continue;
          int sum[3] = {0, 0, 0};
          for (const int dy : {0, 1}) {
            for (const int dx : {0, 1}) {
              for (int k = 0; k < 3; ++k) sum[k] += rgb[(y + dy) * stride + 3 * (x + dx) + k];
            }
          }
          // Two bytes for every two columns make the byte offset equal to x itself.
          uint8_t* pair = uv + (y / 2) * c.width + x;
          // The sum of four pixels is rounded once, with 512 and a shift by 10. Taking an integer
          // mean first would round twice and could miss the converter's result by one.
          pair[0] = static_cast<uint8_t>(
              ((-38 * sum[0] - 74 * sum[1] + 112 * sum[2] + 512) >> 10) + 128);
          pair[1] = static_cast<uint8_t>(
              ((112 * sum[0] - 94 * sum[1] - 18 * sum[2] + 512) >> 10) + 128);
        }
      }
      // One byte past the frame shows a write beyond it.
      std::vector<uint8_t> nv12(expected.size() + 1, 0x55);
      rgbToNv12(rgb.data(), c.width, c.height, stride, nv12.data());
      EXPECT_EQ(nv12.back(), 0x55);
      // The guard byte has to go before the comparison, which also compares sizes.
      nv12.pop_back();
      EXPECT_EQ(nv12, expected);
    }
  }
}

}  // namespace
}  // namespace zentavio::platform::host
