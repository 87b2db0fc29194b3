#include "engine/solvers/dense_matrix.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace velmar {
namespace {

DenseMatrix randomMatrix(int32_t rows, int32_t cols, std::mt19937& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  DenseMatrix m(rows, cols);
  for (double& entry : m.data) entry = value(rng);
  return m;
}

// |A v_k| must equal sigma_k for every right singular vector, the vectors must be
// orthonormal and the singular values decreasing: that pins down which storage holds V
// for tall and for wide inputs.
TEST(DenseSvdTest, RightSingularVectorsForTallSquareAndWideInputs) {
  struct Case {
    int32_t rows;
    int32_t cols;
  };
  const Case cases[] = {{3, 3}, {9, 9}, {12, 9}, {20, 4}, {3, 5}, {2, 7}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
    const DenseMatrix a = randomMatrix(c.rows, c.cols, rng);
    const DenseSvd svd(a);
    ASSERT_TRUE(svd.succeeded());
    const int32_t size = std::min(c.rows, c.cols);
    ASSERT_EQ(svd.singularValues.size(), static_cast<std::size_t>(size));
    for (int32_t k = 0; k + 1 < size; ++k) {
      EXPECT_GE(svd.singularValues[k], svd.singularValues[k + 1]);
    }
    for (int32_t k = 0; k < size; ++k) {
      const double* v = svd.rightSingularVector(k);
      double norm = 0.0;
      for (int32_t i = 0; i < c.cols; ++i) norm += v[i] * v[i];
      EXPECT_NEAR(norm, 1.0, 1e-12);
      double imageNorm = 0.0;
      for (int32_t r = 0; r < c.rows; ++r) {
        double sum = 0.0;
        for (int32_t i = 0; i < c.cols; ++i) sum += a.at(r, i) * v[i];
        imageNorm += sum * sum;
      }
      EXPECT_NEAR(std::sqrt(imageNorm), svd.singularValues[k], 1e-12);
      for (int32_t other = 0; other < k; ++other) {
        const double* w = svd.rightSingularVector(other);
        double dot = 0.0;
        for (int32_t i = 0; i < c.cols; ++i) dot += v[i] * w[i];
        EXPECT_NEAR(dot, 0.0, 1e-12);
      }
    }
  }
}

TEST(DenseSvdTest, RankTwoMatrixHasZeroThirdSingularValue) {
  DenseMatrix a(3, 3);
  a.data = {1, 2, 3, 4, 5, 6, 5, 7, 9};  // row 2 = row 0 + row 1
  const DenseSvd svd(a);
  ASSERT_TRUE(svd.succeeded());
  EXPECT_GT(svd.singularValues[1], 0.1);
  EXPECT_NEAR(svd.singularValues[2], 0.0, 1e-14);
}

// Eight equations in nine unknowns, padded with a zero row: the null vector is block 8.
TEST(DenseSvdTest, PaddedEightByNineSystemGivesNullVectorAsLastBlock) {
  std::mt19937 rng(11);
  DenseMatrix a = randomMatrix(9, 9, rng);
  for (int32_t c = 0; c < 9; ++c) a.at(8, c) = 0.0;
  const DenseSvd svd(a);
  ASSERT_TRUE(svd.succeeded());
  const double* nullVector = svd.rightSingularVector(8);
  EXPECT_EQ(nullVector, svd.vectors.data.data() + 8 * 9);
  for (int32_t r = 0; r < 8; ++r) {
    double sum = 0.0;
    for (int32_t c = 0; c < 9; ++c) sum += a.at(r, c) * nullVector[c];
    EXPECT_NEAR(sum, 0.0, 1e-12);
  }
}

TEST(DenseSvdTest, EmptyInputReportsFailure) {
  const DenseSvd svd{DenseMatrix()};
  EXPECT_FALSE(svd.succeeded());
  EXPECT_TRUE(svd.singularValues.empty());
}

// The engine's LAPACK calls are tiny; a threaded BLAS would start a thread per core that spins
// through each of them. OpenBLAS reports how it was built (0: sequential); other libraries
// lack the query.
TEST(DenseSvdTest, LapackRunsOnTheCallingThreadOnly) {
  std::mt19937 rng(4);
  EXPECT_TRUE(DenseSvd(randomMatrix(9, 9, rng)).succeeded());
  using Query = int (*)();
  const auto parallel = reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  if (parallel == nullptr) GTEST_SKIP() << "the LAPACK in use is not OpenBLAS";
  EXPECT_EQ(parallel(), 0);
}

TEST(MatrixProductTest, Product3ReadsRowsWithStrideThree) {
  DenseMatrix b(3, 2);
  b.data = {1, 2, 3, 4, 5, 6};
  DenseMatrix a(2, 3);
  a.data = {1, 0, 2, 0, 1, 1};
  DenseMatrix c;
  ASSERT_TRUE(matrixProduct3(c, a, b));
  EXPECT_EQ(c.rows, 2);
  EXPECT_EQ(c.cols, 2);
  EXPECT_EQ(c.data, (std::vector<double>{11, 14, 8, 10}));

  // Four columns are read as three per row: row 1 starts at entry 3.
  DenseMatrix wide(2, 4);
  wide.data = {1, 0, 2, 9, 0, 1, 1, 9};
  ASSERT_TRUE(matrixProduct3(c, wide, b));
  EXPECT_EQ(c.data, (std::vector<double>{11, 14, 9 * 1 + 0 * 3 + 1 * 5, 9 * 2 + 0 * 4 + 1 * 6}));
}

TEST(MatrixProductTest, Product3RejectsOperandsTooSmallToRead) {
  DenseMatrix c(1, 1);
  c.data = {42};
  const DenseMatrix narrow(4, 2);
  const DenseMatrix b(3, 3);
  EXPECT_FALSE(matrixProduct3(c, narrow, b));
  EXPECT_FALSE(matrixProduct3(c, b, DenseMatrix(2, 3)));
  EXPECT_EQ(c.rows, 1);
  EXPECT_EQ(c.data, std::vector<double>{42});
}

TEST(MatrixProductTest, ProductColumns3) {
  DenseMatrix a(2, 2);
  a.data = {1, 2, 3, 4};
  const double b[6] = {1, 0, 1, 0, 1, 1};
  DenseMatrix c;
  matrixProductColumns3(c, a, b);
  EXPECT_EQ(c.rows, 2);
  EXPECT_EQ(c.cols, 3);
  EXPECT_EQ(c.data, (std::vector<double>{1, 2, 3, 3, 4, 7}));
}

}  // namespace
}  // namespace velmar
