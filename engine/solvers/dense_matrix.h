#pragma once

#include <cstdint>
#include <vector>

namespace velmar {

// A small heap-allocated row-major double matrix. Used as the system matrix of the
// homography and fundamental-matrix linear solves and by their decompositions.
struct DenseMatrix {
  DenseMatrix() = default;
  // rows x cols zeros; negative sizes give an empty matrix.
  DenseMatrix(int32_t rows, int32_t cols);

  double& at(int32_t row, int32_t col) { return data[static_cast<std::size_t>(row) * cols + col]; }
  double at(int32_t row, int32_t col) const {
    return data[static_cast<std::size_t>(row) * cols + col];
  }

  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<double> data;  // rows * cols entries, row-major
};

// Singular value decomposition A = U diag(s) V^T of a DenseMatrix through LAPACK's dgesvd.
// The row-major storage of A is handed to the column-major routine as it lies, so LAPACK
// factorises A^T; its left singular vectors are the right singular vectors of A and land
// column by column either in `vectors` (rows >= cols) or in `matrix` (rows < cols).
// rightSingularVector() hides that split. Decomposes on construction; check succeeded().
class DenseSvd {
 public:
  explicit DenseSvd(const DenseMatrix& a);

  // Runs the decomposition again on `matrix` (which must still hold the input).
  bool compute();

  // False when the input was empty or LAPACK reported an error or no convergence.
  bool succeeded() const { return info_ == 0; }
  // LAPACK's INFO of the last run (-1000 for an empty input).
  int info() const { return info_; }

  // Right singular vector k of A (k = 0 for the largest singular value): cols entries.
  const double* rightSingularVector(int32_t k) const;

  DenseMatrix matrix;                  // input copy; afterwards one set of singular vectors
  std::vector<double> singularValues;  // min(rows, cols) values, decreasing
  DenseMatrix vectors;                 // min(rows, cols) square: the other set of vectors

 private:
  int32_t inputRows_ = 0;
  int32_t inputCols_ = 0;
  int info_ = -1000;
};

// C = A * B with A read as A.rows x 3 (row stride 3 whatever A.cols says) and B of
// 3 x B.cols. Returns false, leaving C untouched, when A has fewer than 3 columns or B
// fewer than 3 rows (the product would read past their storage).
bool matrixProduct3(DenseMatrix& c, const DenseMatrix& a, const DenseMatrix& b);

// C = A * B with B a plain row-major array of A.cols x 3 doubles; C is A.rows x 3.
void matrixProductColumns3(DenseMatrix& c, const DenseMatrix& a, const double* b);

}  // namespace velmar
