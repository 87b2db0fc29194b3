/*
 * Checks the five fixed-ratio reductions against their integer rule, with the scalar form as the
 * reference for the vector and packed forms. A table describes each ratio by function pointers,
 * block sizes and task id, and the parameterized tests run once per entry, so they hold no
 * ratio-specific code. Two plain tests follow. One pins hand-computed outputs, since agreement
 * between the forms would not show a mistake they share; the other covers the named engine
 * operations.
 */
#include "engine/foundation/compute/fixed_ratio_resampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/kernel_test_support.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"

namespace cmp {
namespace {

using Strided = void (*)(const unsigned char*, int, unsigned char*, int, int, int);
using Packed = void (*)(const unsigned char*, unsigned char*, int, int);

// One ratio as data: along an axis, blockIn source pixels become blockOut output pixels and a
// partial block yields nothing, so an output side is (side / blockIn) * blockOut in integer
// division. outputSideOf100 is that result for a side of 100, written out so that the test does
// not derive it: for 8 to 3, 100 / 8 = 12 and 12 * 3 = 36.
struct Resampler {
  std::string name;
  Strided vector;
  Strided scalar;
  Packed packed;
  int blockIn;
  int blockOut;
  int taskId;
  int outputSideOf100;
};

std::vector<Resampler> resamplers() {
  // The member being initialized picks the overload of a repeated name: six parameters for
  // Strided, four for Packed. Keep the order of the fields, because vector and scalar have the
  // same type and a swap would still compile.
  return {
      {"Half", &halfSample, &halfSampleScalar, &halfSample, 2, 1, TaskId::HalfSample, 50},
      {"Quarter", &quarterSample, &quarterSampleScalar, &quarterSample, 4, 1, TaskId::QuarterSample,
       25},
      {"TwoThirds", &twoThirdsSample, &twoThirdsSampleScalar, &twoThirdsSample, 3, 2,
       TaskId::TwoThirdsSample, 66},
      {"ThreeQuarter", &threeQuarterSample, &threeQuarterSampleScalar, &threeQuarterSample, 4, 3,
       TaskId::ThreeQuarterSample, 75},
      {"ThreeEighths", &threeEighthsSample, &threeEighthsSampleScalar, &threeEighthsSample, 8, 3,
       TaskId::ThreeEighthsSample, 36},
  };
}

// The template arguments are spelled out as BaseLayer references, so a Layer and a SubImage go
// through the same instantiation. The engine's bool is passed on unchanged, and the refusal test
// depends on it.
bool runTask(int id, const velmar::BaseLayer<unsigned char>& src,
             velmar::BaseLayer<unsigned char>& dst) {
  return ComputeEngine::instance()
      ->runTask<const velmar::BaseLayer<unsigned char>&, velmar::BaseLayer<unsigned char>&>(
          id, ComputeEngine::kDefaultImplementation, src, dst);
}

// Test listings and failure messages name the resampler instead of dumping its bytes.
void PrintTo(const Resampler& resampler, std::ostream* out) { *out << resampler.name; }

class ResamplerTest : public ::testing::TestWithParam<Resampler> {};

// Fills destinations beforehand so that untouched bytes can be recognized. It has to differ from
// the values a test expects to be written: 0xab is 171, while the uniform test writes 1 and 255.
constexpr unsigned char kSentinel = 0xab;

// A uniform source keeps its value, and exactly the output rectangle is written.
TEST_P(ResamplerTest, UniformSourceFillsExactlyTheOutputRectangle) {
  const Resampler& r = GetParam();
  struct Size {
    int width, height, outWidth, outHeight;
  };
  const int side100 = r.outputSideOf100;
  // The second size has no whole block across, so nothing may be written although three blocks fit
  // down. The third leaves blockIn - 1 columns over: at 8 to 3 it is 23 x 8, which holds two
  // blocks and gives 6 x 3.
  const std::vector<Size> sizes = {
      {100, 100, side100, side100},
      {r.blockIn - 1, 3 * r.blockIn, 0, 3 * r.blockOut},  // narrower than one block
      {2 * r.blockIn + r.blockIn - 1, r.blockIn, 2 * r.blockOut, r.blockOut},  // remainder lost
  };
  for (const Strided kernel : {r.vector, r.scalar}) {
    for (const Size& size : sizes) {
      for (const unsigned char value : {1, 255}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " of " +
                     std::to_string(value));
        const std::vector<unsigned char> src(static_cast<size_t>(size.width) * size.height, value);
        // Both sides exceed the largest output, 75 x 75, so a small overrun to the right or below
        // lands on sentinel bytes that the loop below inspects.
        const int dstStride = 120, dstRows = 120;
        std::vector<unsigned char> dst(dstStride * dstRows, kSentinel);
        kernel(src.data(), size.width, dst.data(), dstStride, size.width, size.height);
        for (int y = 0; y < dstRows; ++y) {
          for (int x = 0; x < dstStride; ++x) {
            const bool inside = x < size.outWidth && y < size.outHeight;
            ASSERT_EQ(dst[y * dstStride + x], inside ? value : kSentinel) << x << "," << y;
          }
        }
      }
    }
  }
}

// The vector form equals the scalar rule on random images of awkward sizes, read through a
// row stride wider than the image (the padding must not leak in).
TEST_P(ResamplerTest, VectorFormIsBitIdenticalToScalarRule) {
  const Resampler& r = GetParam();
  uint32_t seed = 1;
  std::vector<testing::ImageSize> sizes = testing::awkwardSizes();
  sizes.push_back({640, 480});
  for (const testing::ImageSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int srcStride = size.width + 3;
    const std::vector<unsigned char> src =
        testing::randomBytes(static_cast<size_t>(srcStride) * size.height, seed++);
    const int outWidth = (size.width / r.blockIn) * r.blockOut;
    const int outHeight = (size.height / r.blockIn) * r.blockOut;
    const int dstStride = outWidth + 5;
    // One spare row and five spare bytes per row stay at the sentinel. The whole buffers are
    // compared, so both forms must also leave the same bytes alone. The extra row keeps the buffer
    // non-empty for sources below one block, such as 1 x 1, where both output sides are 0.
    std::vector<unsigned char> expected(static_cast<size_t>(dstStride) * (outHeight + 1),
                                        kSentinel);
    std::vector<unsigned char> actual = expected;
    r.scalar(src.data(), srcStride, expected.data(), dstStride, size.width, size.height);
    r.vector(src.data(), srcStride, actual.data(), dstStride, size.width, size.height);
    ASSERT_EQ(actual, expected);

    // The packed overload is the strided one with strides W and the output width.
    std::vector<unsigned char> packedSrc(static_cast<size_t>(size.width) * size.height);
    for (int y = 0; y < size.height; ++y) {
      std::memcpy(&packedSrc[static_cast<size_t>(y) * size.width],
                  &src[static_cast<size_t>(y) * srcStride], size.width);
    }
    std::vector<unsigned char> packed(static_cast<size_t>(outWidth) * outHeight);
    r.packed(packedSrc.data(), packed.data(), size.width, size.height);
    // Compared row by row because the rows lie outWidth apart in packed but outWidth + 5 apart in
    // expected.
    for (int y = 0; y < outHeight; ++y) {
      ASSERT_TRUE(std::equal(packed.begin() + static_cast<long>(y) * outWidth,
                             packed.begin() + static_cast<long>(y + 1) * outWidth,
                             expected.begin() + static_cast<long>(y) * dstStride));
    }
  }
}

// Tasks read views row by row: a rectangle of a wider layer gives what its packed copy gives.
TEST_P(ResamplerTest, TaskReadsAViewThroughItsStride) {
  const Resampler& r = GetParam();
  const int parentWidth = 90, parentHeight = 70;
  const std::vector<unsigned char> parentPixels =
      testing::randomBytes(parentWidth * parentHeight, 77);
  velmar::Layer<unsigned char> parent(parentWidth, parentHeight, parentPixels.data());
  // The rectangle is narrower than its parent, 67 against 90, so its rows do not follow each other
  // directly. Neither 67 nor 61 is a multiple of a block size, so a remainder is left over too: at
  // 8 to 3 the output is 24 x 21.
  const velmar::SubImage<unsigned char> view(5, 3, 67, 61, parent);
  velmar::Layer<unsigned char> packedCopy;
  packedCopy.assign(67, 61, view.data, view.stride, velmar::BufferType::Grey);

  const int outWidth = (67 / r.blockIn) * r.blockOut, outHeight = (61 / r.blockIn) * r.blockOut;
  velmar::Layer<unsigned char> fromView(outWidth, outHeight), expected(outWidth, outHeight);
  r.packed(packedCopy.data, expected.data, 67, 61);
  ASSERT_TRUE(runTask(r.taskId, view, fromView));
  EXPECT_EQ(0,
            std::memcmp(fromView.data, expected.data, static_cast<size_t>(outWidth) * outHeight));
}

// A destination too small for the output, or a colour layer, is refused before any write.
TEST_P(ResamplerTest, TaskRefusesLayersItCannotWrite) {
  const Resampler& r = GetParam();
  const velmar::Layer<unsigned char> src(40, 40, testing::randomBytes(1600, 5).data());
  const int outSide = (40 / r.blockIn) * r.blockOut;
  const auto run = [&r](const velmar::BaseLayer<unsigned char>& in,
                        velmar::BaseLayer<unsigned char>& out) {
    return runTask(r.taskId, in, out);
  };
  // Only the width is short, by one column. The check for zeros relies on a new Layer starting out
  // zeroed, and the random source makes partial output visible.
  velmar::Layer<unsigned char> narrow(outSide - 1, outSide);
  EXPECT_FALSE(run(src, narrow));
  EXPECT_TRUE(std::all_of(narrow.data, narrow.data + narrow.elementCount(),
                          [](unsigned char v) { return v == 0; }));
  velmar::Layer<unsigned char> rgb(outSide, outSide, nullptr, velmar::BufferType::Rgb);
  EXPECT_FALSE(run(src, rgb));
  // The counterpart to the two refusals: the same source succeeds with a one-channel destination
  // of the exact size, so it was the destination that was refused.
  velmar::Layer<unsigned char> fits(outSide, outSide);
  EXPECT_TRUE(run(src, fits));
}

// The generator puts the table's name into each test name, so names must stay unique and use only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(FixedRatio, ResamplerTest, ::testing::ValuesIn(resamplers()),
                         [](const auto& info) { return info.param.name; });

// Hand-computed blocks, tiled 16 blocks wide and 2 high so the vector path sees them too.
TEST(FixedRatioResampling, KnownBlocksGiveHandComputedValues) {
  struct Pixel {
    int x, y;
    unsigned char value;
  };
  struct Case {
    std::string what;
    Strided kernel;
    int blockIn, blockOut;
    std::vector<Pixel> source;    // within one block; the rest is 0
    std::vector<Pixel> expected;  // within one output block
    bool restIsZero = true;       // false: only the listed outputs are checked
  };
  // Sources list only their non-zero pixels. In the quarter case the exact mean would be 1/16, but
  // rounding up in both halvings carries the 1 through. The three quarter corner ends as (708 + 2)
  // >> 2 = 177. The three eighths case expects the same 177 from a pixel at (1, 1), so there that
  // pixel carries the 1707 weight on both axes.
  const std::vector<Case> cases = {
      // Rounding half up at every step: avg(avg(0, 0), avg(0, 1)) = 1.
      {"half rounds up", &halfSample, 2, 1, {{1, 1, 1}}, {{0, 0, 1}}},
      {"quarter is halving twice", &quarterSample, 4, 1, {{3, 3, 1}}, {{0, 0, 1}}},
      // (255 * 1536) >> 4 = 24480; (24480 * 1536) >> 16 = 573; (573 + 2) >> 2 = 143.
      {"two thirds corner", &twoThirdsSample, 3, 2, {{0, 0, 255}}, {{0, 0, 143}}},
      // The centre reaches all four outputs with weight 512 twice: (8160 * 512) >> 16 = 63.
      {"two thirds centre",
       &twoThirdsSample,
       3,
       2,
       {{1, 1, 255}},
       {{0, 0, 16}, {1, 0, 16}, {0, 1, 16}, {1, 1, 16}}},
      // 1707/341 with truncation at each shift: 27205, then (27205 * 1707) >> 16 = 708.
      {"three quarter corner", &threeQuarterSample, 4, 3, {{0, 0, 255}}, {{0, 0, 177}}},
      // The centre output averages its four source pixels: (10 + 20 + 30 + 41 + 2) >> 2.
      {"three quarter centre",
       &threeQuarterSample,
       4,
       3,
       {{1, 1, 10}, {2, 1, 20}, {1, 2, 30}, {2, 2, 41}},
       {{1, 1, 25}},
       false},
      {"three eighths first", &threeEighthsSample, 8, 3, {{1, 1, 255}}, {{0, 0, 177}}},
      {"three eighths centre",
       &threeEighthsSample,
       8,
       3,
       {{3, 3, 10}, {4, 3, 20}, {3, 4, 30}, {4, 4, 41}},
       {{1, 1, 25}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int blocksX = 16, blocksY = 2;
    // The extra column completes no block and must not affect the output. For the 2 to 1 case the
    // source is 33 x 4 and the output 16 x 2.
    const int width = blocksX * c.blockIn + 1, height = blocksY * c.blockIn;
    const int outWidth = blocksX * c.blockOut, outHeight = blocksY * c.blockOut;
    std::vector<unsigned char> src(static_cast<size_t>(width) * height, 0);
    std::vector<unsigned char> expected(static_cast<size_t>(outWidth) * outHeight, 0);
    for (int by = 0; by < blocksY; ++by) {
      for (int bx = 0; bx < blocksX; ++bx) {
        for (const Pixel& p : c.source) {
          src[(by * c.blockIn + p.y) * width + bx * c.blockIn + p.x] = p.value;
        }
        for (const Pixel& p : c.expected) {
          expected[(by * c.blockOut + p.y) * outWidth + bx * c.blockOut + p.x] = p.value;
        }
      }
    }
    std::vector<unsigned char> dst(expected.size(), kSentinel);
    c.kernel(src.data(), width, dst.data(), outWidth, width, height);
    if (c.restIsZero) {
      EXPECT_EQ(dst, expected);
      continue;
    }
    // Where a case lists only some outputs, those are still checked in all 32 tiles, so they are
    // seen at different positions within a vector.
    for (int by = 0; by < blocksY; ++by) {
      for (int bx = 0; bx < blocksX; ++bx) {
        for (const Pixel& p : c.expected) {
          const int index = (by * c.blockOut + p.y) * outWidth + bx * c.blockOut + p.x;
          EXPECT_EQ(dst[index], p.value) << bx << "," << by;
        }
      }
    }
  }
}

// 96 and 48 are multiples of both 4 and 3, so no remainder is left and the outputs are exactly 24
// x 12 and 64 x 32.
TEST(FixedRatioResampling, RunOperationsReachTheirTasks) {
  const std::vector<unsigned char> pixels = testing::randomBytes(96 * 48, 9);
  const velmar::Layer<unsigned char> src(96, 48, pixels.data());
  velmar::Layer<unsigned char> quarter(24, 12), twoThirds(64, 32);
  ASSERT_TRUE(ComputeEngine::downsampleQuarter(src, quarter));
  ASSERT_TRUE(ComputeEngine::downsampleTwoThirds(src, twoThirds));
  std::vector<unsigned char> expectedQuarter(24 * 12), expectedTwoThirds(64 * 32);
  quarterSampleScalar(pixels.data(), 96, expectedQuarter.data(), 24, 96, 48);
  twoThirdsSampleScalar(pixels.data(), 96, expectedTwoThirds.data(), 64, 96, 48);
  EXPECT_EQ(0, std::memcmp(quarter.data, expectedQuarter.data(), expectedQuarter.size()));
  EXPECT_EQ(0, std::memcmp(twoThirds.data, expectedTwoThirds.data(), expectedTwoThirds.size()));

  const std::vector<int> ids = ComputeEngine::instance()->taskIds();
  // The ids are literal numbers, so a renumbering that drops one of these five fails here even if
  // the uses of TaskId still compile.
  for (int id : {0, 1, 2, 3, 4}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
}

}  // namespace
}  // namespace cmp
