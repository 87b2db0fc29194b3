/*
 * Runs the scalar and vector gradient kernels over small images and checks values, the exact area
 * written and the refusal of bad blocks. Outputs start out filled with a marker that no gradient
 * can equal, so a changed element proves a write and an unchanged one proves its absence. The
 * kernels share one signature, which lets a test loop over both through a function pointer.
 */
#include "engine/foundation/image/block_gradients.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"

namespace velmar {
namespace {

using BlockKernel = bool (*)(BaseLayer<short>&, BaseLayer<short>&, const unsigned char*, int, int,
                             int);
// Lies outside the gradient range of -4080 to 4080, so a computed value cannot be mistaken for an
// unwritten element.
constexpr short kUntouched = -31111;

struct Patch {
  int width, height;
  std::vector<unsigned char> pixels;
  Layer<short> gx, gy;

  // Marks every element the layers hold, so writes outside the requested block show up as well.
  Patch(int w, int h, std::vector<unsigned char> p)
      : width(w), height(h), pixels(std::move(p)), gx(w, h), gy(w, h) {
    std::fill(gx.data, gx.data + gx.elementCount(), kUntouched);
    std::fill(gy.data, gy.data + gy.elementCount(), kUntouched);
  }
};

// The same seed gives the same bytes on each run, which keeps a failure reproducible.
std::vector<unsigned char> randomPixels(int count, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> pixels(count);
  for (unsigned char& p : pixels) p = static_cast<unsigned char>(byte(engine));
  return pixels;
}

// Neighbours two columns apart differ by 2, and the weights 3 + 10 + 3 turn that into 32; rows are
// identical, so the y gradient is 0.
TEST(ComputeScharrBlock, RampGivesThirtyTwoAcrossAndZeroDown) {
  std::vector<unsigned char> ramp(20 * 20);
  for (int i = 0; i < 400; ++i) ramp[i] = static_cast<unsigned char>(i % 20);
  for (const BlockKernel kernel : {&computeScharrBlock, &computeScharrBlockVector}) {
    Patch patch(20, 20, ramp);
    ASSERT_TRUE(kernel(patch.gx, patch.gy, patch.pixels.data(), 2, 3, 12));
    for (int y = 3; y < 15; ++y) {
      for (int x = 2; x < 14; ++x) {
        EXPECT_EQ(patch.gx.row(y)[x], 32);
        EXPECT_EQ(patch.gy.row(y)[x], 0);
      }
    }
  }
}

// Any block size writes exactly its block (sizes that are not multiples of 4 included), and
// the vector form gives the scalar form's values, up to the extremes of a checkerboard.
TEST(ComputeScharrBlock, VectorFormWritesExactlyTheBlockWithTheSameValues) {
  const int W = 31, H = 29;
  std::vector<unsigned char> checker(W * H);
  for (int i = 0; i < W * H; ++i) checker[i] = ((i % W + i / W) % 2) ? 255 : 0;
  for (const auto& pixels : {randomPixels(W * H, 4), checker}) {
    // Sizes 1 to 15 reach every mix of the eight-column, four-column and single-pixel loops.
    for (int size = 1; size <= 15; ++size) {
      for (const auto& [x0, y0] :
           {std::pair{1, 1}, std::pair{29 - size, 27 - size}, std::pair{6, 9}}) {
        SCOPED_TRACE(std::to_string(size) + " at " + std::to_string(x0) + "," + std::to_string(y0));
        Patch scalar(W, H, pixels), vector(W, H, pixels);
        ASSERT_TRUE(computeScharrBlock(scalar.gx, scalar.gy, pixels.data(), x0, y0, size));
        ASSERT_TRUE(computeScharrBlockVector(vector.gx, vector.gy, pixels.data(), x0, y0, size));
        for (int y = 0; y < H; ++y) {
          for (int x = 0; x < W; ++x) {
            const bool inBlock = x >= x0 && x < x0 + size && y >= y0 && y < y0 + size;
            ASSERT_EQ(vector.gx.row(y)[x], scalar.gx.row(y)[x]) << x << "," << y;
            ASSERT_EQ(vector.gy.row(y)[x], scalar.gy.row(y)[x]) << x << "," << y;
            ASSERT_EQ(inBlock, scalar.gx.row(y)[x] != kUntouched) << x << "," << y;
            if (inBlock) {
              ASSERT_LE(std::abs(scalar.gx.row(y)[x]), 4080);
            }
          }
        }
      }
    }
  }
}

TEST(ComputeScharrBlock, RefusesBlocksThatLeaveTheSource) {
  const std::vector<unsigned char> pixels = randomPixels(16 * 16, 5);
  struct Case {
    int x0, y0, size;
  };
  for (const BlockKernel kernel : {&computeScharrBlock, &computeScharrBlockVector}) {
    // With a side of 16, a block may end at 15 at most, so 12 + 4 is one too far. In the last case
    // 2147483640 + 12 exceeds the int range and is refused only because the sum is taken in 64
    // bits.
    for (const Case c : {Case{0, 1, 4}, Case{1, 0, 4}, Case{12, 1, 4}, Case{1, 12, 4},
                         Case{1, 1, 15}, Case{2147483640, 1, 12}}) {
      Patch patch(16, 16, pixels);
      EXPECT_FALSE(kernel(patch.gx, patch.gy, pixels.data(), c.x0, c.y0, c.size));
      for (size_t i = 0; i < patch.gx.elementCount(); ++i) ASSERT_EQ(patch.gx.data[i], kUntouched);
    }
    Patch patch(16, 16, pixels);
    EXPECT_TRUE(kernel(patch.gx, patch.gy, pixels.data(), 11, 11, 4));  // last fitting block
    // One row shorter than gx, which is enough for refusal although the block itself would fit.
    Layer<short> smallGy(16, 15);
    EXPECT_FALSE(kernel(patch.gx, smallGy, pixels.data(), 1, 1, 4));
  }
}

}  // namespace
}  // namespace velmar
