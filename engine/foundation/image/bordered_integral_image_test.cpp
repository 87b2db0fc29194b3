#include "engine/foundation/image/bordered_integral_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velmar {
namespace {

TEST(ComputeIntegralImage, ZeroBorderThenSumsOfTheSource) {
  const unsigned char source[] = {1, 2, 3, 4};  // 2 x 2
  std::vector<uint32_t> integral(9, 77);
  computeIntegralImage(integral.data(), source, 3, 9);
  EXPECT_EQ(integral, (std::vector<uint32_t>{0, 0, 0, 0, 1, 3, 0, 4, 10}));

  // 255 everywhere over 300 x 200 reaches 15,300,000 at the far corner.
  const std::vector<unsigned char> white(300 * 200, 255);
  std::vector<uint32_t> big(301 * 201);
  computeIntegralImage(big.data(), white.data(), 301, 301 * 201);
  EXPECT_EQ(big.back(), 255u * 300 * 200);
  EXPECT_EQ(big[301 * 100 + 7], 255u * 7 * 100);
}

// Exactly as many rows as the integral holds are written: a one-row integral gets its zeros
// and nothing past its end (heap-allocated to the exact size so an overrun trips ASan).
TEST(ComputeIntegralImage, WritesOnlyTheRowsItHas) {
  const unsigned char source[] = {5, 6, 7};
  for (const int rows : {1, 2}) {
    SCOPED_TRACE(rows);
    const int elements = 4 * rows;
    std::unique_ptr<uint32_t[]> integral(new uint32_t[elements]);
    std::fill(integral.get(), integral.get() + elements, 99);
    computeIntegralImage(integral.get(), source, 4, elements);
    const std::vector<uint32_t> expected = rows == 1
                                               ? std::vector<uint32_t>{0, 0, 0, 0}
                                               : std::vector<uint32_t>{0, 0, 0, 0, 0, 5, 11, 18};
    EXPECT_EQ(std::vector<uint32_t>(integral.get(), integral.get() + elements), expected);
  }
  // Elements past the last whole row are left alone; a width of 0 writes nothing.
  std::vector<uint32_t> ragged(10, 99);
  computeIntegralImage(ragged.data(), source, 4, 10);
  EXPECT_EQ(ragged[8], 99u);
  EXPECT_EQ(ragged[9], 99u);
  computeIntegralImage(ragged.data(), source, 0, 10);
}

}  // namespace
}  // namespace velmar
