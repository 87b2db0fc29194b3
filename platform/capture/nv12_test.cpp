#include "platform/capture/nv12.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentavio::platform::host {
namespace {

TEST(Nv12Test, VideoRangeValuesOfReferenceColours) {
  struct Case {
    int r, g, b;
    int y, u, v;
  };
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
    EXPECT_NEAR(nv12[4], c.u, 1);
    EXPECT_NEAR(nv12[5], c.v, 1);
  }
}

TEST(Nv12Test, LayoutIsTightWithChromaFromTheBlockMean) {
  constexpr int kWidth = 6;
  constexpr int kHeight = 4;
  EXPECT_EQ(nv12ByteSize(1280, 720), 1382400u);
  EXPECT_EQ(nv12ByteSize(kWidth, kHeight), 36u);
  // Rows padded to 20 bytes; every pixel a different colour.
  constexpr int kStride = 20;
  std::vector<uint8_t> rgb(kStride * kHeight, 0xEE);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[y * kStride + 3 * x];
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
      const uint8_t* uv = &nv12[kWidth * kHeight + by * kWidth + 2 * bx];
      EXPECT_NEAR(uv[0], 128 + (-37.797 * mean[0] - 74.203 * mean[1] + 112.0 * mean[2]) / 255, 1.0);
      EXPECT_NEAR(uv[1], 128 + (112.0 * mean[0] - 93.786 * mean[1] - 18.214 * mean[2]) / 255, 1.0);
    }
  }
}

}  // namespace
}  // namespace zentavio::platform::host
