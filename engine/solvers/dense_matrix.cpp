/*
 * Factorises small dense matrices through LAPACK and forms two products in which one dimension is
 * three. A DenseSvd sizes its outputs and factorises during construction, overwriting its own copy
 * of the input; the input shape it keeps decides later which buffer holds the wanted vectors. Both
 * products build a separate result and move it into c at the end.
 */
#include "engine/solvers/dense_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

extern "C" {
// Reference LAPACK (gfortran ABI: trailing hidden lengths of the character arguments).
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t jobuLength,
             std::size_t jobvtLength);
}

namespace velmar {

DenseMatrix::DenseMatrix(int32_t rowCount, int32_t colCount) {
  // One non-positive size leaves both at 0, so 0 x 3 becomes 0 x 0. The sizes are widened before
  // multiplying because 50000 x 50000 overflows int32_t.
  if (rowCount <= 0 || colCount <= 0) return;
  rows = rowCount;
  cols = colCount;
  data.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0);
}

DenseSvd::DenseSvd(const DenseMatrix& a) : matrix(a), inputRows_(a.rows), inputCols_(a.cols) {
  const int32_t size = std::min(a.rows, a.cols);
  if (size > 0) {
    singularValues.assign(static_cast<std::size_t>(size), 0.0);
    vectors = DenseMatrix(size, size);
  }
  compute();
}

bool DenseSvd::compute() {
  const int rows = inputRows_;
  const int cols = inputCols_;
  if (rows <= 0 || cols <= 0 ||
      matrix.data.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
    info_ = -1000;
    return false;
  }
  const int size = std::min(rows, cols);
  // LAPACK sees the row-major rows x cols storage as the column-major cols x rows matrix A^T.
  const int m = cols;
  const int n = rows;
  const int lda = cols;
  const int ldu = cols;
  const bool tall = rows >= cols;
  const int ldvt = tall ? cols : size;
  // 'S' writes the vectors to their own array, 'O' overwrites the input, and dgesvd rejects 'O'
  // for both. The wanted vectors have cols entries: for 12 x 9, nine of them fill the 9 x 9
  // `vectors`; for 2 x 7, two of them fill the 14 entries of `matrix`.
  const char jobu = tall ? 'S' : 'O';
  const char jobvt = tall ? 'O' : 'S';
  double* u = tall ? vectors.data.data() : nullptr;
  double* vt = tall ? nullptr : vectors.data.data();
  // dgesvd does not reference the array of an 'O' job; give it a valid pointer anyway.
  double unused = 0.0;
  if (u == nullptr) u = &unused;
  if (vt == nullptr) vt = &unused;

  double workSize = 0.0;
  // With lwork = -1 the first call only reports the best work length in workSize, leaving the
  // matrix intact for the second.
  int lwork = -1;
  int info = 0;
  dgesvd_(&jobu, &jobvt, &m, &n, matrix.data.data(), &lda, singularValues.data(), u, &ldu, vt,
          &ldvt, &workSize, &lwork, &info, 1, 1);
  // Written as a negation so that a NaN size fails too; the upper bound keeps the cast to int in
  // range.
  if (info != 0 || !(workSize >= 1.0) || workSize > 1e9) {
    info_ = info != 0 ? info : -1001;
    return false;
  }
  lwork = static_cast<int>(workSize);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgesvd_(&jobu, &jobvt, &m, &n, matrix.data.data(), &lda, singularValues.data(), u, &ldu, vt,
          &ldvt, work.data(), &lwork, &info, 1, 1);
  info_ = info;
  return info_ == 0;
}

const double* DenseSvd::rightSingularVector(int32_t k) const {
  // k must be below min(rows, cols). For 2 x 7, k = 1 starts at entry 7 of `matrix`.
  const std::size_t offset = static_cast<std::size_t>(k) * static_cast<std::size_t>(inputCols_);
  return inputRows_ >= inputCols_ ? vectors.data.data() + offset : matrix.data.data() + offset;
}

bool matrixProduct3(DenseMatrix& c, const DenseMatrix& a, const DenseMatrix& b) {
  if (a.cols < 3 || b.rows < 3) return false;
  DenseMatrix result(a.rows, b.cols);
  for (int32_t i = 0; i < a.rows; ++i) {
    for (int32_t j = 0; j < b.cols; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < 3; ++k) {
        sum += a.data[static_cast<std::size_t>(i) * 3 + k] * b.at(k, j);
      }
      result.at(i, j) = sum;
    }
  }
  c = std::move(result);
  return true;
}

void matrixProductColumns3(DenseMatrix& c, const DenseMatrix& a, const double* b) {
  // A separate result lets c be the same object as a.
  DenseMatrix result(a.rows, 3);
  for (int32_t i = 0; i < a.rows; ++i) {
    for (int32_t j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < a.cols; ++k) {
        sum += a.at(i, k) * b[static_cast<std::size_t>(k) * 3 + j];
      }
      result.at(i, j) = sum;
    }
  }
  c = std::move(result);
}

}  // namespace velmar
