#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "engine/solvers/linear_solver.h"

namespace velmar {

// Normal-equation solver for bundle-adjustment-shaped problems. The parameters split into
// small eliminated blocks (map points), each used by the residual blocks of its chunk, and
// reduced blocks (poses). Per trial radius it forms, chunk by chunk, the damped eliminated
// block A_i, the cross blocks W_i and the Schur complement
// S = B + D_f - sum W_i^T A_i^-1 W_i (upper block triangle only), factorises S by LL^T,
// solves for the reduced step and back-substitutes the eliminated steps with the W_i kept
// from the elimination (packed chunk by chunk). The Jacobian is the minimiser's
// block layout: per row the eliminated columns, then one slot of maxReducedBlockSize
// columns per reduced block in ascending state offset. R, E, F fix the rows per residual block and
// the eliminated and reduced block sizes (-1: at run time). Owned and used by one minimiser's
// thread.
template <int R, int E, int F>
class SchurComplementSolver final : public LinearSolver {
 public:
  // Flattens the layouts of `options` into its own tables; keeps no reference to them.
  explicit SchurComplementSolver(const LinearSolverOptions& options);

  void buildNormalEquations(const Matrix& jacobian, const Vector& residuals) override;
  bool solve(float radius, Vector& step) override;
  float gradientMaxNorm() const override { return -1.0f; }
  void scaleColumns(Matrix& jacobian, Vector& scale, bool recompute) override;
  void scaleRows(Matrix& jacobian, const Vector& weights) override;

  // diag(J^T J) clamped to [1e-6, 1e32], from the last buildNormalEquations.
  const Vector& jtjDiagonal() const { return jtjDiagonal_; }

 private:
  using EBlock = Eigen::Matrix<float, E, E>;

  // The layouts flattened at construction, in Jacobian row order.
  struct Segment {
    int32_t offset;  // parameter offset (also into the step and the scale vector)
    int32_t size;
    int32_t column;  // first Jacobian column
    int32_t cross;   // reduced segments of chunk rows: index into chunkReduced_; else -1
  };
  struct ResidualBlock {
    int64_t firstRow;
    int32_t rows;
    int32_t segmentBegin;  // chunk rows: eliminated segment first, then reduced ones
    int32_t segmentEnd;
  };
  struct Chunk {
    int32_t eliminatedOffset;  // H_i, also the chunk's columns in eBlockInverses_
    int32_t size;              // E_i
    int32_t residualBegin;
    int32_t residualEnd;
    int32_t reducedBegin;  // into chunkReduced_, ascending offset
    int32_t reducedEnd;
  };
  struct CrossBlock {
    int32_t offset;  // of the reduced block
    int32_t size;
    int64_t storage;  // first float of W_io (E_i x size, column-major) in crossBlocks_
  };

  // Calls visit(firstRow, rows, column, parameterOffset, size) for every stored segment.
  template <typename Visit>
  void forEachSegment(Visit&& visit) const;

  bool flatten(const std::vector<BlockLayout>& chunks, const BlockLayout& reducedOnlyRows);

  EBlock eBlockWork_;
  Eigen::Matrix<float, F, E> crossWork_;
  Eigen::Matrix<float, E, Eigen::Dynamic> eBlockInverses_;  // A_i^-1 side by side
  Vector damping_;
  Vector jtjDiagonal_;
  Vector reducedRhs_;
  Vector eliminatedRhs_;
  Eigen::MatrixXf reducedMatrix_;      // upper block triangle of S
  Vector crossBlocks_;                 // W_io of every chunk, packed
  const Matrix* jacobian_ = nullptr;   // not owned; valid until the last solve of a linearisation
  const Vector* residuals_ = nullptr;  // not owned
  std::vector<Chunk> chunks_;
  std::vector<CrossBlock> chunkReduced_;
  std::vector<ResidualBlock> residualBlocks_;  // chunk rows, then plain rows
  std::vector<Segment> segments_;
  int32_t parameterCount_ = 0;
  int32_t eliminatedSize_ = 0;  // e
  int32_t reducedSize_ = 0;     // f
  int32_t reducedBlockWidth_ = 0;
  int32_t eliminatedBlockWidth_ = 0;
  int64_t rowCount_ = 0;       // rows the layouts describe
  int64_t requiredWidth_ = 0;  // columns the layouts use
  bool structureValid_ = false;
  bool hasReducedSegments_ = false;  // some residual block has a non-constant reduced block
  bool inputValid_ = false;
  Eigen::LLT<Eigen::MatrixXf, Eigen::Upper> reducedFactor_;
};

extern template class SchurComplementSolver<2, 3, 3>;
extern template class SchurComplementSolver<2, 3, 6>;
extern template class SchurComplementSolver<2, 3, -1>;
extern template class SchurComplementSolver<-1, 6, 3>;
extern template class SchurComplementSolver<-1, 3, 6>;
extern template class SchurComplementSolver<-1, -1, -1>;

}  // namespace velmar
