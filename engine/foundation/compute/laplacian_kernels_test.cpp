/*
 * Exercises the Laplacian kernels and their statistics on images whose results can be worked out
 * by hand, and compares the vector form with the scalar one on random images. Where the written
 * area matters, the output is filled beforehand with a value the kernel would not produce there.
 * The last test reaches the same code through ComputeEngine.
 */
#include "engine/foundation/compute/laplacian_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/layer.h"

namespace cmp {
namespace {

TEST(Laplacian, SingleBrightPixel) {
  const int w = 100;
  const int h = 100;
  std::vector<unsigned char> image(w * h, 0);
  image[10 * w + 10] = 255;
  std::vector<short> laplacian(w * h, 7);
  float mean = -1.0f;
  float variance = -1.0f;
  // Five of the 96 * 96 = 9216 measured pixels count as 255 and the rest as 0. The mean is 1275 /
  // 9216 = 0.13835, and the variance is 5 * 65025 / 9216 minus the squared mean, 35.259.
  laplacianMeanVariance(image.data(), laplacian.data(), mean, variance, w, h);
  EXPECT_EQ(laplacian[10 * w + 10], -1020);
  EXPECT_EQ(laplacian[9 * w + 10], 255);
  EXPECT_EQ(laplacian[11 * w + 10], 255);
  EXPECT_EQ(laplacian[10 * w + 9], 255);
  EXPECT_EQ(laplacian[10 * w + 11], 255);
  EXPECT_NEAR(mean, 0.13835f, 1e-5);
  EXPECT_NEAR(variance, 35.259f, 1e-3);
  // The left/top one-pixel border and right/bottom three-pixel border are never written.
  EXPECT_EQ(laplacian[0], 7);
  // The last written column is w - 4 = 96, so column 97 is the first on the right that must keep
  // its 7.
  EXPECT_EQ(laplacian[5 * w + (w - 3)], 7);
  EXPECT_EQ(laplacian[(h - 3) * w + 5], 7);
}

TEST(Laplacian, SmallAndUniformImages) {
  struct Case {
    int w, h;
    unsigned char value;
    int written;  // pixels the kernel writes
  };
  for (const Case& c : {Case{5, 5, 9, 1}, Case{4, 9, 9, 0}, Case{9, 4, 9, 0}, Case{17, 11, 200, 91}}) {
    std::vector<unsigned char> image(c.w * c.h, c.value);
    std::vector<short> laplacian(c.w * c.h, 99);
    float mean = -1.0f;
    float variance = -1.0f;
    laplacianMeanVariance(image.data(), laplacian.data(), mean, variance, c.w, c.h);
    // A uniform image has Laplacian 0, so the zeros among the 99s count the written pixels: 17 x
    // 11 gives 13 * 7 = 91.
    int written = 0;
    for (short v : laplacian) written += v == 0;
    EXPECT_EQ(written, c.written) << c.w << "x" << c.h;
    EXPECT_EQ(mean, 0.0f);
    EXPECT_EQ(variance, 0.0f);
  }
}

// A full-contrast checkerboard has |L| = 1020, clipped to 255, on every measured pixel. With
// 636 x 16380 of them the sum is past 2^31, which a 32-bit sum did not survive (a negative
// mean in release, undefined behaviour); the mean stays 255 and the variance about 0.
TEST(Laplacian, StatisticsOfLargeHighContrastImagesDoNotOverflow) {
  struct Case {
    int w, h;
  };
  // The small image stays far below the 32-bit limit, while the large one sums to 636 * 16380 *
  // 255 = 2656508400.
  for (const Case c : {Case{640, 64}, Case{640, 16384}}) {
    std::vector<unsigned char> image(static_cast<std::size_t>(c.w) * c.h);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x)
        image[static_cast<std::size_t>(y) * c.w + x] = (x + y) % 2 ? 255 : 0;
    }
    std::vector<short> laplacian(image.size(), 0);
    float mean = 0.0f;
    float variance = -1.0f;
    laplacianMeanVariance(image.data(), laplacian.data(), mean, variance, c.w, c.h);
    EXPECT_NEAR(mean, 255.0f, 0.01f) << c.h;
    EXPECT_GE(variance, 0.0f) << c.h;
    EXPECT_LT(variance, 0.05f * 255.0f * 255.0f) << c.h;  // squares add up in single precision
  }
}

TEST(Laplacian, VectorFormMatchesScalarOnRandomOddSizes) {
  std::mt19937 random(7);
  // Width 5 runs only the scalar tail, and width 13 one vector step plus one pixel. 640 x 3 has no
  // writable row, so both buffers keep their zeros.
  for (const auto& [w, h] : {std::pair{5, 5}, {13, 7}, {31, 17}, {97, 41}, {640, 3}, {641, 33}}) {
    std::vector<unsigned char> image(w * h);
    for (auto& p : image) p = static_cast<unsigned char>(random());
    std::vector<short> vector(w * h, 0);
    std::vector<short> scalar(w * h, 0);
    laplacian4(image.data(), vector.data(), w, h);
    laplacian4Scalar(image.data(), scalar.data(), w, h);
    EXPECT_EQ(vector, scalar) << w << "x" << h;
  }
}

TEST(Laplacian, StatisticsTaskWithPooledScratch) {
  velmar::Layer<unsigned char> image(100, 100);
  image.data[10 * 100 + 10] = 255;
  float mean = 0.0f;
  float variance = 0.0f;
  // A null layer takes the scratch path. The second call passes a layer, and the -1020 found in it
  // shows that the result went to the caller's memory.
  ASSERT_TRUE(ComputeEngine::laplacianStatistics(image, nullptr, mean, variance));
  EXPECT_NEAR(mean, 0.13835f, 1e-5);
  velmar::Layer<short> laplacian(100, 100);
  ASSERT_TRUE(ComputeEngine::laplacianStatistics(image, &laplacian, mean, variance));
  EXPECT_EQ(laplacian.data[10 * 100 + 10], -1020);
}

}  // namespace
}  // namespace cmp
