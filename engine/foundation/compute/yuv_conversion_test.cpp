#include "engine/foundation/compute/yuv_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/kernel_test_support.h"

namespace cmp {
namespace {

using Rgb = std::array<int, 3>;

struct Frame {
  int width, height;
  std::vector<unsigned char> y, uv;  // NV12: chroma rows of width bytes

  Frame(int w, int h) : width(w), height(h), y(w * h), uv(((h + 1) / 2) * w + (w % 2)) {}
};

Rgb pixelAt(const std::vector<unsigned char>& rgb, int W, int x, int r) {
  const unsigned char* p = &rgb[3 * (r * W + x)];
  return {p[0], p[1], p[2]};
}

// Uniform frames through both layouts, wide enough for vector steps and a scalar tail.
TEST(YuvConversion, UniformFramesGiveTheReferenceColours) {
  struct Case {
    int luma, cb, cr;
    Rgb expected;
  };
  const Case cases[] = {
      {100, 128, 128, {100, 100, 100}}, {128, 128, 255, {255, 39, 128}},
      {76, 85, 255, {250, 1, 1}},       {0, 0, 0, {0, 132, 0}},
      {255, 255, 255, {255, 123, 255}},
  };
  const int W = 38, H = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.luma) + "," + std::to_string(c.cb) + "," + std::to_string(c.cr));
    Frame frame(W, H);
    std::fill(frame.y.begin(), frame.y.end(), c.luma);
    for (size_t i = 0; i < frame.uv.size(); ++i) frame.uv[i] = i % 2 == 0 ? c.cb : c.cr;
    std::vector<unsigned char> nv12(3 * W * H, 7), planes(3 * W * H, 7);
    nv12ToRgb(nv12.data(), frame.y.data(), frame.uv.data(), W, H);
    yuvPlanesToRgb(planes.data(), frame.y.data(), frame.uv.data(), frame.uv.data() + 1, W, H);
    for (int r = 0; r < H; ++r) {
      for (int x = 0; x < W; ++x) {
        ASSERT_EQ(pixelAt(nv12, W, x, r), c.expected) << x << "," << r;
        ASSERT_EQ(pixelAt(planes, W, x, r), c.expected) << x << "," << r;
      }
    }
  }
}

// One 2 x 2 pixel block gets its own chroma sample; every other block stays grey.
TEST(YuvConversion, EachChromaSampleColoursItsTwoByTwoBlock) {
  const int W = 36, H = 6;
  for (const int blockX : {1, 8, 17}) {  // vector step, second vector step, scalar tail
    const int blockY = 1;
    SCOPED_TRACE(blockX);
    Frame frame(W, H);
    std::fill(frame.y.begin(), frame.y.end(), 128);
    std::fill(frame.uv.begin(), frame.uv.end(), 128);
    frame.uv[blockY * W + 2 * blockX + 1] = 255;  // V of the block
    std::vector<unsigned char> nv12(3 * W * H), planes(3 * W * H);
    nv12ToRgb(nv12.data(), frame.y.data(), frame.uv.data(), W, H);
    yuvPlanesToRgb(planes.data(), frame.y.data(), frame.uv.data(), frame.uv.data() + 1, W, H);
    for (int r = 0; r < H; ++r) {
      for (int x = 0; x < W; ++x) {
        const bool coloured = x / 2 == blockX && r / 2 == blockY;
        const Rgb expected = coloured ? Rgb{255, 39, 128} : Rgb{128, 128, 128};
        ASSERT_EQ(pixelAt(nv12, W, x, r), expected) << x << "," << r;
        ASSERT_EQ(pixelAt(planes, W, x, r), expected) << x << "," << r;
      }
    }
  }
}

// Every column is converted, including the last width mod 16, and nothing past the frame.
TEST(YuvConversion, ConvertsEveryColumnOfNarrowAndRaggedFrames) {
  for (const int W : {1, 7, 15, 16, 20, 33}) {
    SCOPED_TRACE(W);
    const int H = 3;
    Frame frame(W, H);
    std::fill(frame.y.begin(), frame.y.end(), 100);
    std::fill(frame.uv.begin(), frame.uv.end(), 128);
    std::vector<unsigned char> rgb(3 * W * H + 16, 7);
    nv12ToRgb(rgb.data(), frame.y.data(), frame.uv.data(), W, H);
    for (int i = 0; i < 3 * W * H; ++i) ASSERT_EQ(rgb[i], 100) << i;
    for (int i = 3 * W * H; i < static_cast<int>(rgb.size()); ++i) ASSERT_EQ(rgb[i], 7) << i;
  }
}

TEST(YuvConversion, VectorFormsAreBitIdenticalToTheScalarRule) {
  uint32_t seed = 50;
  std::vector<testing::ImageSize> sizes = testing::awkwardSizes();
  sizes.push_back({640, 480});
  for (const testing::ImageSize size : sizes) {
    const int W = size.width, H = size.height;
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    Frame frame(W, H);
    frame.y = testing::randomBytes(frame.y.size(), seed++);
    frame.uv = testing::randomBytes(frame.uv.size(), seed++);
    std::vector<unsigned char> vector(3 * W * H), scalar(3 * W * H);
    nv12ToRgb(vector.data(), frame.y.data(), frame.uv.data(), W, H);
    nv12ToRgbScalar(scalar.data(), frame.y.data(), frame.uv.data(), W, H);
    ASSERT_EQ(vector, scalar);

    // Split planes laid out with V first and U one byte after it, as some cameras deliver;
    // the planes are exactly as long as the rule reads (an over-read trips the sanitizer).
    const size_t chroma = 2 * (W / 2) * ((H - 1) / 2) + 2 * ((W - 1) / 2) + 2;
    const std::vector<unsigned char> vu = testing::randomBytes(chroma, seed++);
    yuvPlanesToRgb(vector.data(), frame.y.data(), vu.data() + 1, vu.data(), W, H);
    yuvPlanesToRgbScalar(scalar.data(), frame.y.data(), vu.data() + 1, vu.data(), W, H);
    ASSERT_EQ(vector, scalar);
  }
}

// The vector path computes in integers; it must equal the float rule on every (Y, U, V). Per U,
// a 512 x 128 frame gives each V its own column of 2 x 2 blocks and walks Y through 0..255
// within that column.
TEST(YuvConversion, VectorFormsEqualTheRuleOnEveryInput) {
  const int W = 512, H = 128;
  Frame frame(W, H);
  for (int r = 0; r < H; ++r) {
    for (int x = 0; x < W; ++x)
      frame.y[r * W + x] = static_cast<unsigned char>((r / 2) * 4 + (r % 2) * 2 + x % 2);
  }
  std::vector<unsigned char> vector(3 * W * H), scalar(3 * W * H);
  for (int cb = 0; cb < 256; ++cb) {
    for (int row = 0; row < H / 2; ++row) {
      for (int block = 0; block < W / 2; ++block) {
        frame.uv[row * W + 2 * block] = static_cast<unsigned char>(cb);
        frame.uv[row * W + 2 * block + 1] = static_cast<unsigned char>(block);
      }
    }
    nv12ToRgbScalar(scalar.data(), frame.y.data(), frame.uv.data(), W, H);
    nv12ToRgb(vector.data(), frame.y.data(), frame.uv.data(), W, H);
    ASSERT_EQ(vector, scalar) << "U = " << cb;
    yuvPlanesToRgb(vector.data(), frame.y.data(), frame.uv.data(), frame.uv.data() + 1, W, H);
    ASSERT_EQ(vector, scalar) << "U = " << cb;
  }
}

TEST(YuvConversion, TasksConvertAndRefuseMissingPlanes) {
  const int W = 48, H = 10;
  Frame frame(W, H);
  frame.y = testing::randomBytes(frame.y.size(), 1);
  frame.uv = testing::randomBytes(frame.uv.size(), 2);
  std::vector<unsigned char> viaTask(3 * W * H), direct(3 * W * H), viaPlanes(3 * W * H);
  ASSERT_TRUE(
      ComputeEngine::convertNv12ToRgb(viaTask.data(), frame.y.data(), frame.uv.data(), W, H));
  nv12ToRgbScalar(direct.data(), frame.y.data(), frame.uv.data(), W, H);
  EXPECT_EQ(viaTask, direct);
  ASSERT_TRUE(ComputeEngine::convertYuvPlanesToRgb(viaPlanes.data(), frame.y.data(),
                                                   frame.uv.data(), frame.uv.data() + 1, W, H));
  EXPECT_EQ(viaPlanes, direct);

  EXPECT_FALSE(ComputeEngine::convertNv12ToRgb(viaTask.data(), frame.y.data(), nullptr, W, H));
  EXPECT_FALSE(ComputeEngine::convertYuvPlanesToRgb(viaTask.data(), frame.y.data(), frame.uv.data(),
                                                    nullptr, W, H));
  EXPECT_TRUE(ComputeEngine::convertNv12ToRgb(nullptr, nullptr, nullptr, 0, 0));
}

}  // namespace
}  // namespace cmp
