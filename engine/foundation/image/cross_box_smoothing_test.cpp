#include "engine/foundation/image/cross_box_smoothing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"

namespace velmar {
namespace {

Layer<unsigned char> randomLayer(int W, int H, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Layer<unsigned char> layer(W, H);
  for (size_t i = 0; i < layer.elementCount(); ++i)
    layer.data[i] = static_cast<unsigned char>(byte(engine));
  return layer;
}

TEST(CrossBoxSmooth, ThreeWindowSpreadsAPixelToItsFourNeighbours) {
  Layer<unsigned char> source(7, 7);
  source.row(3)[3] = 60;
  Layer<unsigned char> smoothed;
  crossBoxSmooth(source, smoothed, 3);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const int distance = std::abs(x - 3) + std::abs(y - 3);
      const int expected = distance == 0 ? 20 : (distance == 1 ? 10 : 0);
      EXPECT_EQ(smoothed.row(y)[x], expected) << x << "," << y;
    }
  }
}

// Against the definition summed directly: the a x a window without its corners, the inner
// block counted twice, over 2 a (a - 2); pixels within n of an edge are copied.
TEST(CrossBoxSmooth, MatchesTheWindowSumOnRandomImages) {
  for (const int a : {3, 5, 7, 4}) {
    for (const auto& [W, H] : {std::pair{9, 8}, std::pair{23, 17}, std::pair{6, 13}}) {
      SCOPED_TRACE(std::to_string(a) + " " + std::to_string(W) + "x" + std::to_string(H));
      const Layer<unsigned char> source = randomLayer(W, H, a * 100 + W);
      Layer<unsigned char> smoothed;
      crossBoxSmooth(source, smoothed, a);
      const int n = (a - 1) / 2;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          int expected = source.row(y)[x];
          if (x >= n && x < W - n && y >= n && y < H - n) {
            long sum = 0;
            for (int v = y - n; v <= y + n; ++v) {
              for (int u = x - n; u <= x + n; ++u) {
                const bool wide = v > y - n && v < y + n;  // rows of the a-wide box
                const bool tall = u > x - n && u < x + n;  // columns of the a-high box
                sum += source.row(v)[u] * ((wide ? 1 : 0) + (tall ? 1 : 0));
              }
            }
            expected = static_cast<int>(sum / (2 * a * (a - 2)));
          }
          ASSERT_EQ(smoothed.row(y)[x], expected) << x << "," << y;
        }
      }
    }
  }
}

TEST(CrossBoxSmooth, SmallImagesOrWindowsLeaveZerosAndHugeWindowsCopy) {
  const Layer<unsigned char> narrow = randomLayer(2, 9, 1);
  Layer<unsigned char> out;
  crossBoxSmooth(narrow, out, 3);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 9);
  for (size_t i = 0; i < out.elementCount(); ++i) EXPECT_EQ(out.data[i], 0);
  const Layer<unsigned char> square = randomLayer(6, 6, 2);
  crossBoxSmooth(square, out, 1);
  for (size_t i = 0; i < out.elementCount(); ++i) EXPECT_EQ(out.data[i], 0);

  // A window wider than the image has no interior: every pixel is a copied border pixel.
  crossBoxSmooth(square, out, 41);
  for (size_t i = 0; i < out.elementCount(); ++i) EXPECT_EQ(out.data[i], square.data[i]);

  // A uniform view keeps its value; the view is read through its stride.
  Layer<unsigned char> parent(20, 10);
  std::fill(parent.data, parent.data + 200, 90);
  const SubImage<unsigned char> view(3, 2, 11, 7, parent);
  crossBoxSmooth(view, out, 5);
  for (size_t i = 0; i < out.elementCount(); ++i) EXPECT_EQ(out.data[i], 90);
}

}  // namespace
}  // namespace velmar
