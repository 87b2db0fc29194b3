/*
 * Checks the binomial blur and the Scharr gradients at three levels: exact values on small
 * synthetic images, agreement between the vector and scalar forms, and the engine tasks that run
 * them on layers. Two helpers fill the outputs with sentinels before calling a kernel, so a
 * comparison of whole arrays covers the untouched border as well as the results. Two predicates
 * restate the written regions independently of the kernels. The strided and task tests take the
 * packed vector form as their reference, so they rely on the earlier tests having established its
 * values.
 */
#include "engine/foundation/compute/blur_gradient_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/kernel_test_support.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"

namespace cmp {
namespace {

// A pixel still holding this byte counts as unwritten. The uniform blur test uses the value 40, so
// a written pixel cannot be mistaken for it there.
constexpr unsigned char kByteSentinel = 0xab;
// Lies far outside the gradient range of [-4080, 4080], so no computed gradient can equal it.
constexpr short kShortSentinel = -32000;

// Both images are packed and row-major, with element y * W + x belonging to source pixel (x, y).
struct Gradients {
  std::vector<short> gx, gy;
};

// Runs one form of the blur on a packed image, with W as both strides in the scalar call. Pixels
// the kernel skips come back as kByteSentinel, and src must hold W * H bytes because the output
// takes its size from it.
std::vector<unsigned char> blurred(const std::vector<unsigned char>& src, int W, int H,
                                   bool vector = true) {
  std::vector<unsigned char> dst(src.size(), kByteSentinel);
  if (vector) {
    binomialBlur5x5(src.data(), dst.data(), W, H);
  } else {
    binomialBlur5x5Scalar(src.data(), W, dst.data(), W, W, H);
  }
  return dst;
}

// Gradient counterpart of blurred: both outputs start as kShortSentinel, so skipped elements stay
// recognisable in gx and gy alike.
Gradients gradients(const std::vector<unsigned char>& src, int W, int H, bool vector = true) {
  Gradients g{std::vector<short>(src.size(), kShortSentinel),
              std::vector<short>(src.size(), kShortSentinel)};
  if (vector) {
    scharr3x3(src.data(), g.gx.data(), g.gy.data(), W, H);
  } else {
    scharr3x3Scalar(src.data(), W, g.gx.data(), W, g.gy.data(), W, W, H);
  }
  return g;
}

// A 5 x 5 image has the single blurred pixel (2, 2). With W = 4 the condition becomes 2 <= x <= 1,
// so nothing qualifies.
bool inBlurRegion(int x, int y, int W, int H) {
  return x >= 2 && x <= W - 3 && y >= 2 && y <= H - 3;
}
// The region is not symmetric: a 5 x 5 image keeps only (1, 1), not its centre, and with W = 4 the
// range 1 <= x <= 0 is empty.
bool inGradientRegion(int x, int y, int W, int H) {
  return x >= 1 && x <= W - 4 && y >= 1 && y <= H - 4;
}

TEST(BinomialBlur, WritesOnlyPixelsTwoInsideTheBorder) {
  struct Case {
    int width, height;
  };
  // 5 x 5 is the smallest size with any output, 4 x 9 and 9 x 4 are each too small in one
  // direction, and 37 x 11 gives rows of 33 blurred pixels, x = 2 to 34.
  for (const Case c : {Case{5, 5}, Case{4, 9}, Case{9, 4}, Case{37, 11}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<unsigned char> src(static_cast<size_t>(c.width) * c.height, 40);
    for (bool vector : {true, false}) {
      const std::vector<unsigned char> dst = blurred(src, c.width, c.height, vector);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          // A uniform interior keeps its value: 256 k >> 8 = k.
          EXPECT_EQ(dst[y * c.width + x],
                    inBlurRegion(x, y, c.width, c.height) ? 40 : kByteSentinel)
              << x << "," << y;
        }
      }
    }
  }
}

// An impulse spreads as floor(255 * w_i * w_j / 256) with w = 1 4 6 4 1: no rounding term.
TEST(BinomialBlur, ImpulseGivesTheTruncatedBinomialWeights) {
  // With H = 9 the blurred rows are 2 to 6, exactly the five rows the impulse at cy = 4 reaches,
  // so each weight lands on a written pixel.
  const int W = 41, H = 9, cx = 20, cy = 4;
  std::vector<unsigned char> src(W * H, 0);
  src[cy * W + cx] = 255;
  const int weights[5] = {1, 4, 6, 4, 1};
  const std::vector<unsigned char> dst = blurred(src, W, H);
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int expected = 255 * weights[dx + 2] * weights[dy + 2] / 256;
      EXPECT_EQ(dst[(cy + dy) * W + cx + dx], expected) << dx << "," << dy;
    }
  }
  // The centre is 255 * 36 / 256 = 35.86, cut to 35, and its neighbour 255 * 24 / 256 = 23.9, cut
  // to 23; rounding would give 36 and 24. Three columns away the kernel no longer touches the
  // impulse, yet the pixel is written, so it holds 0 and not the sentinel.
  EXPECT_EQ(dst[cy * W + cx], 35);
  EXPECT_EQ(dst[cy * W + cx + 1], 23);
  EXPECT_EQ(dst[cy * W + cx + 3], 0);
}

TEST(ScharrGradients, RegionStopsThreeBeforeRightAndBottom) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{5, 5}, Case{4, 9}, Case{9, 4}, Case{37, 11}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<unsigned char> src(static_cast<size_t>(c.width) * c.height, 90);
    for (bool vector : {true, false}) {
      const Gradients g = gradients(src, c.width, c.height, vector);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          // A uniform image has no gradient, so 0 marks a written element and the sentinel an
          // unwritten one.
          const short expected = inGradientRegion(x, y, c.width, c.height) ? 0 : kShortSentinel;
          EXPECT_EQ(g.gx[y * c.width + x], expected) << x << "," << y;
          EXPECT_EQ(g.gy[y * c.width + x], expected) << x << "," << y;
        }
      }
    }
  }
}

TEST(ScharrGradients, VerticalStepGivesSixteenTimesItsHeight) {
  const int W = 24, H = 7;
  std::vector<unsigned char> src(W * H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) src[y * W + x] = x >= 4 ? 100 : 0;
  }
  for (bool vector : {true, false}) {
    const Gradients g = gradients(src, W, H, vector);
    for (int y = 1; y <= H - 4; ++y) {
      for (int x = 1; x <= W - 4; ++x) {
        // The horizontal difference spans x - 1 to x + 1, so the step between columns 3 and 4
        // shows at both of them: 100 * (3 + 10 + 3) = 1600. At x = 5 both neighbours are 100 and
        // cancel.
        EXPECT_EQ(g.gx[y * W + x], (x == 3 || x == 4) ? 1600 : 0) << x << "," << y;
        EXPECT_EQ(g.gy[y * W + x], 0) << x << "," << y;
      }
    }
  }
}

// The extremes of both kernels: a 0/255 checkerboard drives Scharr to +-4080 and the blur's
// sums to their 16-bit limits, where a wrapped lane would show.
TEST(BlurAndGradients, VectorFormsAreBitIdenticalOnRandomAndExtremeImages) {
  // Fixed starting seed, raised once per size: each size gets its own random image, and a failure
  // can be reproduced.
  uint32_t seed = 100;
  std::vector<testing::ImageSize> sizes = testing::awkwardSizes();
  sizes.push_back({640, 480});
  for (const testing::ImageSize size : sizes) {
    const int W = size.width, H = size.height;
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    // The all-255 image produces the largest blur sum, 255 * 256 = 65280, which only just fits in
    // an unsigned 16-bit lane (65535).
    std::vector<std::vector<unsigned char>> images = {
        testing::randomBytes(static_cast<size_t>(W) * H, seed++),
        std::vector<unsigned char>(static_cast<size_t>(W) * H, 255)};
    std::vector<unsigned char> checker(static_cast<size_t>(W) * H);
    for (int i = 0; i < W * H; ++i) checker[i] = ((i % W + i / W) % 2) ? 255 : 0;
    images.push_back(checker);
    for (const auto& src : images) {
      // Whole arrays are compared, so a form that writes one pixel too many or too few fails here
      // even when the interior values agree.
      ASSERT_EQ(blurred(src, W, H, true), blurred(src, W, H, false));
      const Gradients vector = gradients(src, W, H, true);
      const Gradients scalar = gradients(src, W, H, false);
      ASSERT_EQ(vector.gx, scalar.gx);
      ASSERT_EQ(vector.gy, scalar.gy);
      for (size_t i = 0; i < vector.gx.size(); ++i) {
        // Unwritten border elements would break the range check with their magnitude of 32000.
        // Testing gx alone is enough because gx and gy share one region.
        if (vector.gx[i] == kShortSentinel) continue;
        ASSERT_LE(std::abs(vector.gx[i]), 4080);
        ASSERT_LE(std::abs(vector.gy[i]), 4080);
      }
    }
  }
}

TEST(BlurAndGradients, StridedFormsReadAndWriteThroughTheirStrides) {
  // The strides differ from W and from each other, so a kernel that swaps them or falls back on
  // the width reads or writes the wrong elements.
  const int W = 45, H = 19, srcStride = 50, dstStride = 47;
  // The five extra bytes at the end of each row are random too, so pixels read from the padding
  // would disturb the result.
  const std::vector<unsigned char> padded = testing::randomBytes(srcStride * H, 3);
  std::vector<unsigned char> packed(W * H);
  for (int y = 0; y < H; ++y) std::copy_n(&padded[y * srcStride], W, &packed[y * W]);

  const std::vector<unsigned char> expectedBlur = blurred(packed, W, H);
  std::vector<unsigned char> blur(dstStride * H, kByteSentinel);
  binomialBlur5x5(padded.data(), srcStride, blur.data(), dstStride, W, H);
  const Gradients expectedGradients = gradients(packed, W, H);
  std::vector<short> gx(dstStride * H, kShortSentinel), gy(dstStride * H, kShortSentinel);
  scharr3x3(padded.data(), srcStride, gx.data(), dstStride, gy.data(), dstStride, W, H);
  for (int y = 0; y < H; ++y) {
    // Runs over the full stride, not just W: columns 45 and 46 are padding and must still hold the
    // sentinel. Inside the image the expected arrays carry sentinels of their own along the
    // border.
    for (int x = 0; x < dstStride; ++x) {
      const bool image = x < W;
      EXPECT_EQ(blur[y * dstStride + x], image ? expectedBlur[y * W + x] : kByteSentinel);
      EXPECT_EQ(gx[y * dstStride + x], image ? expectedGradients.gx[y * W + x] : kShortSentinel);
      EXPECT_EQ(gy[y * dstStride + x], image ? expectedGradients.gy[y * W + x] : kShortSentinel);
    }
  }
}

TEST(BlurAndGradients, TasksRunOnViewsAndRefuseUnusableLayers) {
  const std::vector<unsigned char> pixels = testing::randomBytes(60 * 40, 8);
  velmar::Layer<unsigned char> parent(60, 40, pixels.data());
  velmar::SubImage<unsigned char> view(7, 4, 41, 30, parent);
  // A tightly packed duplicate of the view's pixels, needed because the reference calls below take
  // no stride and assume rows of 41 bytes.
  velmar::Layer<unsigned char> packed;
  packed.assign(41, 30, view.data, view.stride, velmar::BufferType::Grey);

  velmar::Layer<unsigned char> blur(41, 30), expectedBlur(41, 30);
  ASSERT_TRUE(ComputeEngine::gaussianBlur(view, blur));
  binomialBlur5x5(packed.data, expectedBlur.data, 41, 30);
  EXPECT_TRUE(std::equal(blur.data, blur.data + 41 * 30, expectedBlur.data));

  velmar::Layer<short> gx(41, 30), gy(41, 30), expectedGx(41, 30), expectedGy(41, 30);
  ASSERT_TRUE(ComputeEngine::scharrGradients(view, gx, gy));
  scharr3x3(packed.data, expectedGx.data, expectedGy.data, 41, 30);
  EXPECT_TRUE(std::equal(gx.data, gx.data + 41 * 30, expectedGx.data));
  EXPECT_TRUE(std::equal(gy.data, gy.data + 41 * 30, expectedGy.data));

  // In place, a smaller output or a colour layer: refused, nothing written.
  velmar::Layer<unsigned char> copy = packed;
  EXPECT_FALSE(ComputeEngine::gaussianBlur(packed, copy));
  // One column too narrow. Its zeros must survive the refused call, which shows that the size is
  // checked before any pixel is written.
  velmar::Layer<unsigned char> small(40, 30);
  EXPECT_FALSE(ComputeEngine::gaussianBlur(packed, small));
  EXPECT_TRUE(
      std::all_of(small.data, small.data + 40 * 30, [](unsigned char v) { return v == 0; }));
  // Only gy is unsuitable, one row short, while gx fits, so both outputs have to be checked.
  velmar::Layer<short> shortGy(41, 29);
  EXPECT_FALSE(ComputeEngine::scharrGradients(packed, gx, shortGy));
  // Has the same 41 x 30 size as the outputs, leaving the channel layout as the reason for
  // refusal.
  velmar::Layer<unsigned char> rgb(41, 30, nullptr, velmar::BufferType::Rgb);
  EXPECT_FALSE(ComputeEngine::scharrGradients(rgb, gx, gy));

  // The calls above link the files defining these run operations, and with them the hooks that
  // register ids 5 and 6.
  const std::vector<int> ids = ComputeEngine::instance()->taskIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), TaskId::GaussianBlur), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), TaskId::ScharrGradients), ids.end());
}

}  // namespace
}  // namespace cmp
