/*
 * Solves the damped least-squares normal equations by eliminating the small leading parameter
 * blocks and factorising only what is left for the rest. The constructor flattens the caller's
 * layouts into tables of chunks, residual blocks, segments and cross blocks, and the other methods
 * walk these instead of the layouts. buildNormalEquations() records where the Jacobian and
 * residuals live and computes the damping diagonal. solve() can then run for several radii,
 * rereading both through the stored pointers. scaleRows() and scaleColumns() change the Jacobian
 * in place, so they belong before buildNormalEquations(). Mismatched shapes or a failed
 * factorisation surface as a false return and a step of NaN.
 */
#include "engine/solvers/schur_complement_solver.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace velmar {

namespace {

// A view of one block inside the wide row-major Jacobian. The outer stride is the full Jacobian
// width, so nothing is copied, and the map is unaligned because a slot may start at any column.
template <int Rows, int Cols>
using ConstRowBlock = Eigen::Map<const Eigen::Matrix<float, Rows, Cols, Eigen::RowMajor>,
                                 Eigen::Unaligned, Eigen::OuterStride<>>;

// A NaN fails both comparisons and passes through, so bad input still reaches the checks in
// solve(). A zero column becomes 1e-6, which at radius 10 still gives a damping of 1e-7.
float clampDiagonal(float value) {
  if (value < 1e-6f) return 1e-6f;
  if (value > 1e32f) return 1e32f;
  return value;
}

// Overwrites the whole step, so a partly computed one cannot be taken for a result.
void fail(LinearSolver::Vector& step, int32_t size) {
  step.resize(size);
  step.setConstant(std::numeric_limits<float>::quiet_NaN());
}

// sums[j] += the sum over the segment's rows of J(row + t, column + j)^2, rows in order: the
// column norms behind both the diagonal of J^T J and the column scaling.
void addColumnSquares(const LinearSolver::Matrix& jacobian, int64_t row, int32_t rows,
                      int32_t column, int32_t size, float* sums) {
  const int64_t width = jacobian.cols();
  for (int32_t j = 0; j < size; ++j) {
    float sum = 0.0f;
    for (int32_t t = 0; t < rows; ++t) {
      // Row-major index: with width 9, row 4, t 1, column 3 and j 2 this reads entry 5 * 9 + 3 + 2
      // = 50.
      const float value = jacobian.data()[(row + t) * width + column + j];
      sum += value * value;
    }
    sums[j] += sum;
  }
}

// inverse = a^-1 for one eliminated block: the closed-form adjugate for E = 3 (determinant
// expanded along the first column), else LL^T solved against the identity. False when the
// block is singular or anything is not finite.
template <int E, typename In, typename Out>
bool invertEliminatedBlock(const In& a, Out&& inverse) {
  const Eigen::Index size = a.rows();
  if constexpr (E == 3) {
    const float a00 = a(0, 0), a01 = a(0, 1), a02 = a(0, 2);
    const float a10 = a(1, 0), a11 = a(1, 1), a12 = a(1, 2);
    const float a20 = a(2, 0), a21 = a(2, 1), a22 = a(2, 2);
    // These three cofactors serve twice: they are the first row of the adjugate and also the
    // factors of the determinant's expansion along the first column.
    const float c00 = a11 * a22 - a12 * a21;
    const float c01 = a21 * a02 - a22 * a01;
    const float c02 = a12 * a01 - a11 * a02;
    const float determinant = a00 * c00 + a10 * c01 + a20 * c02;
    const float reciprocal = 1.0f / determinant;
    // The finiteness test covers more than a NaN determinant: a tiny one such as 1e-39 is nonzero,
    // yet its reciprocal overflows a float.
    if (determinant == 0.0f || !std::isfinite(reciprocal)) return false;
    inverse(0, 0) = c00 * reciprocal;
    inverse(0, 1) = c01 * reciprocal;
    inverse(0, 2) = c02 * reciprocal;
    inverse(1, 0) = (a12 * a20 - a10 * a22) * reciprocal;
    inverse(1, 1) = (a00 * a22 - a02 * a20) * reciprocal;
    inverse(1, 2) = (a02 * a10 - a00 * a12) * reciprocal;
    inverse(2, 0) = (a10 * a21 - a11 * a20) * reciprocal;
    inverse(2, 1) = (a01 * a20 - a00 * a21) * reciprocal;
    inverse(2, 2) = (a00 * a11 - a01 * a10) * reciprocal;
  } else {
    const Eigen::LLT<Eigen::Matrix<float, E, E>> llt(a);
    if (llt.info() != Eigen::Success) return false;
    inverse = llt.solve(Eigen::Matrix<float, E, E>::Identity(size, size));
  }
  // Non-finite entries in the block do not necessarily trip the tests above, so the result itself
  // is checked.
  return inverse.allFinite();
}

}  // namespace

template <int R, int E, int F>
SchurComplementSolver<R, E, F>::SchurComplementSolver(const LinearSolverOptions& options)
    : parameterCount_(std::max(options.parameterCount, 0)),
      reducedBlockWidth_(std::max(options.maxReducedBlockSize, 1)),
      eliminatedBlockWidth_(std::max(options.maxEliminatedBlockSize, 1)) {
  // Group 0 is eliminated and all later groups together are reduced: sizes {27, 12, 6} give e = 27
  // and f = 18. Both sizes and the block widths must be set before flatten(), which validates
  // against them.
  const std::vector<int32_t>& groupSizes = options.groupSizes;
  eliminatedSize_ = groupSizes.empty() ? 0 : groupSizes[0];
  int64_t reduced = 0;
  for (std::size_t group = 1; group < groupSizes.size(); ++group) reduced += groupSizes[group];
  reducedSize_ = static_cast<int32_t>(reduced);
  structureValid_ = options.chunks != nullptr && options.reducedOnlyRows != nullptr &&
                    flatten(*options.chunks, *options.reducedOnlyRows);
  // flatten() appends while it validates, so a refusal can leave the tables half filled.
  if (!structureValid_) {
    // Nothing is sized from layouts that do not describe the problem; every solve fails.
    chunks_.clear();
    chunkReduced_.clear();
    residualBlocks_.clear();
    segments_.clear();
    hasReducedSegments_ = false;
    eliminatedSize_ = 0;
    reducedSize_ = 0;
  }
  // The compile-time E wins over the option here, because a fixed-size Eigen matrix cannot be
  // resized to another width and the option may disagree with E when flatten() has refused it.
  const int32_t ew = E > 0 ? E : eliminatedBlockWidth_;
  damping_.setZero(parameterCount_);
  jtjDiagonal_.setZero(parameterCount_);
  eBlockWork_.setZero(ew, ew);
  crossWork_.setZero(F > 0 ? F : reducedBlockWidth_, ew);
  // One column per eliminated parameter, so a chunk's inverse sits at its own parameter offset.
  // Blocks smaller than ew leave the lower rows unused.
  eBlockInverses_.setZero(ew, eliminatedSize_);
  reducedMatrix_.setZero(reducedSize_, reducedSize_);
  eliminatedRhs_.setZero(eliminatedSize_);
  reducedRhs_.setZero(reducedSize_);
}

template <int R, int E, int F>
bool SchurComplementSolver<R, E, F>::flatten(const std::vector<BlockLayout>& chunks,
                                             const BlockLayout& reducedOnlyRows) {
  const int32_t e = eliminatedSize_;
  const int32_t n = parameterCount_;
  const int32_t ew = eliminatedBlockWidth_;
  const int32_t fw = reducedBlockWidth_;
  // The eliminated parameters must fill [0, e) and the reduced ones [e, n), with no gap between
  // them. The sum is taken in 64 bits so it cannot wrap.
  if (e < 0 || reducedSize_ < 0 || static_cast<int64_t>(e) + reducedSize_ != n) return false;
  if ((E > 0 && ew != E) || (F > 0 && fw != F)) return false;
  // A reduced block must lie wholly in [e, n) and fit its slot. With e = 27, n = 51 and size 6,
  // offset 45 is accepted and 46 is refused.
  auto validReduced = [&](int32_t offset, int32_t size) {
    return offset >= e && size > 0 && size <= fw && (F < 0 || size == F) &&
           static_cast<int64_t>(offset) + size <= n;
  };
  // Appends the residual blocks of one layout; `chunk` is null for the plain rows.
  auto addResidualBlocks = [&](const BlockLayout& layout, const Chunk* chunk) {
    const std::size_t count = layout.residualRows.size();
    const std::vector<int32_t>& starts = layout.residualReducedStart;
    // starts is a prefix table with one entry more than there are residual blocks: blocks holding
    // 1 and 2 reduced blocks give {0, 1, 3}. Together with the ascending check below, this keeps
    // each range inside residualReduced before reducedBlocksOf() is called.
    if (count == 0 ? !(starts.empty() || starts.size() == 1)
                   : starts.size() != count + 1 || starts.front() != 0 ||
                         static_cast<std::size_t>(starts.back()) != layout.residualReduced.size()) {
      return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (starts[k] > starts[k + 1]) return false;
    }
    int64_t rows = 0;
    for (std::size_t k = 0; k < layout.residualRows.size(); ++k) {
      const int32_t blockRows = layout.residualRows[k];
      if (blockRows < 0 || (R > 0 && blockRows != R)) return false;
      // rowCount_ runs on across layouts, so residual blocks occupy consecutive Jacobian rows in
      // the order they are added.
      ResidualBlock block{rowCount_, blockRows, static_cast<int32_t>(segments_.size()), 0};
      // The eliminated segment goes in first, at column 0. solve() relies on this when it starts
      // the reduced segments at segmentBegin + 1.
      if (chunk != nullptr) segments_.push_back({chunk->eliminatedOffset, chunk->size, 0, -1});
      int32_t slot = 0;
      int32_t previous = -1;
      for (const auto& [offset, size] : layout.reducedBlocksOf(k)) {
        // Strictly ascending offsets rule out duplicates and ensure that products of a segment
        // with a later one land above the diagonal of S.
        if (!validReduced(offset, size) || offset <= previous) return false;
        previous = offset;
        int32_t cross = -1;
        if (chunk != nullptr) {
          const auto begin = chunkReduced_.begin() + chunk->reducedBegin;
          const auto end = chunkReduced_.begin() + chunk->reducedEnd;
          // The binary search depends on the chunk's cross blocks being complete and already
          // checked for ascending order. A residual block naming a reduced block that its chunk
          // does not list is refused.
          const auto found = std::lower_bound(
              begin, end, offset, [](const CrossBlock& a, int32_t o) { return a.offset < o; });
          if (found == end || found->offset != offset || found->size != size) return false;
          cross = static_cast<int32_t>(found - chunkReduced_.begin());
        }
        // Slots have a fixed width whatever the block size: with ew = 3 and fw = 6 the first two
        // start at columns 3 and 9.
        segments_.push_back({offset, size, ew + slot * fw, cross});
        hasReducedSegments_ = true;
        ++slot;
      }
      // Chunk rows need the eliminated columns even without a reduced block, while plain rows
      // without one need no columns. Two slots with ew = 3 and fw = 6 require 15 columns.
      if (chunk != nullptr || slot > 0) {
        requiredWidth_ = std::max<int64_t>(requiredWidth_, ew + int64_t{slot} * fw);
      }
      block.segmentEnd = static_cast<int32_t>(segments_.size());
      residualBlocks_.push_back(block);
      rowCount_ += blockRows;
      rows += blockRows;
    }
    return rows == layout.rowCount;
  };

  // Sized up front: the tables hold one entry per residual block and per stored segment.
  std::size_t residualBlockCount = reducedOnlyRows.residualBlockCount();
  std::size_t segmentCount = reducedOnlyRows.residualReduced.size();
  std::size_t crossCount = 0;
  for (const BlockLayout& layout : chunks) {
    residualBlockCount += layout.residualBlockCount();
    crossCount += layout.reducedBlocks.size();
    // Each residual block of a chunk adds one segment for its eliminated block, on top of its
    // reduced ones.
    segmentCount += layout.residualBlockCount() + layout.residualReduced.size();
  }
  chunks_.reserve(chunks.size());
  chunkReduced_.reserve(crossCount);
  residualBlocks_.reserve(residualBlockCount);
  segments_.reserve(segmentCount);

  int64_t storage = 0;  // floats of every chunk's W_io together
  int32_t eliminatedOffset = 0;
  for (const BlockLayout& layout : chunks) {
    const int32_t size = layout.eliminatedSize;
    if (size <= 0 || size > ew || (E > 0 && size != E)) return false;
    Chunk chunk{eliminatedOffset,
                size,
                static_cast<int32_t>(residualBlocks_.size()),
                0,
                static_cast<int32_t>(chunkReduced_.size()),
                0};
    int32_t previous = -1;
    for (const auto& [offset, reducedSize] : layout.reducedBlocks) {
      if (!validReduced(offset, reducedSize) || offset <= previous) return false;
      previous = offset;
      chunkReduced_.push_back({offset, reducedSize, storage});
      // Offsets into one packed buffer: a chunk of size 3 with two reduced blocks of size 6 places
      // them at 0 and 18, and the next chunk starts at 36.
      storage += int64_t{size} * reducedSize;
    }
    // The range must be closed before the residual blocks are added, because they look up their
    // cross blocks in it.
    chunk.reducedEnd = static_cast<int32_t>(chunkReduced_.size());
    if (!addResidualBlocks(layout, &chunk)) return false;
    chunk.residualEnd = static_cast<int32_t>(residualBlocks_.size());
    chunks_.push_back(chunk);
    eliminatedOffset += size;
  }
  if (eliminatedOffset != e) return false;
  // Plain rows go last, since solve() takes the end of the last chunk as their beginning.
  if (!addResidualBlocks(reducedOnlyRows, nullptr)) return false;
  crossBlocks_.resize(storage);  // left uninitialised: solve() clears it per chunk
  return true;
}

template <int R, int E, int F>
template <typename Visit>
void SchurComplementSolver<R, E, F>::forEachSegment(Visit&& visit) const {
  // Visits run in Jacobian row order. Slot padding belongs to no segment, so callers neither read
  // nor scale it.
  for (const ResidualBlock& block : residualBlocks_) {
    for (int32_t i = block.segmentBegin; i < block.segmentEnd; ++i) {
      const Segment& segment = segments_[i];
      visit(block.firstRow, block.rows, segment.column, segment.offset, segment.size);
    }
  }
}

// Only the diagonal of J^T J is formed here; the block products are made anew in each solve().
// Both arguments are kept by address, so they must stay alive and unchanged until the last solve()
// that uses them.
template <int R, int E, int F>
void SchurComplementSolver<R, E, F>::buildNormalEquations(const Matrix& jacobian,
                                                          const Vector& residuals) {
  jacobian_ = &jacobian;
  residuals_ = &residuals;
  // The Jacobian may have spare rows or columns, but the residuals must match its row count
  // exactly. A mismatch is remembered and makes solve() fail.
  inputValid_ = structureValid_ && jacobian.rows() >= rowCount_ &&
                residuals.size() == jacobian.rows() && jacobian.cols() >= requiredWidth_;
  jtjDiagonal_.setZero(parameterCount_);
  if (inputValid_) {
    forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t offset, int32_t size) {
      addColumnSquares(jacobian, row, rows, column, size, jtjDiagonal_.data() + offset);
    });
  }
  // Runs over every parameter, so those without any segment also get the 1e-6 floor and thus some
  // damping.
  for (Eigen::Index i = 0; i < jtjDiagonal_.size(); ++i) {
    jtjDiagonal_[i] = clampDiagonal(jtjDiagonal_[i]);
  }
}

template <int R, int E, int F>
void SchurComplementSolver<R, E, F>::scaleRows(Matrix& jacobian, const Vector& weights) {
  // A shape mismatch leaves the Jacobian untouched and is not reported.
  if (!structureValid_ || jacobian.rows() < rowCount_ || weights.size() < rowCount_ ||
      jacobian.cols() < requiredWidth_) {
    return;
  }
  const int64_t width = jacobian.cols();
  forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t, int32_t size) {
    for (int32_t t = 0; t < rows; ++t) {
      float* entries = jacobian.data() + (row + t) * width + column;
      const float weight = weights[row + t];
      for (int32_t j = 0; j < size; ++j) entries[j] *= weight;
    }
  });
}

template <int R, int E, int F>
void SchurComplementSolver<R, E, F>::scaleColumns(Matrix& jacobian, Vector& scale, bool recompute) {
  if (!structureValid_ || jacobian.rows() < rowCount_ || jacobian.cols() < requiredWidth_) {
    return;
  }
  const int64_t width = jacobian.cols();
  // scale first gathers the squared column norms and is then turned into 1 / (1 + norm): norm 3
  // gives 0.25, and an empty column gives 1 without a division by zero. Without recompute, the
  // caller's earlier scale is applied again.
  if (recompute) {
    scale.setZero(parameterCount_);
    forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t offset, int32_t size) {
      addColumnSquares(jacobian, row, rows, column, size, scale.data() + offset);
    });
    for (Eigen::Index i = 0; i < scale.size(); ++i) {
      scale[i] = static_cast<float>(1.0 / (1.0 + static_cast<double>(std::sqrt(scale[i]))));
    }
  }
  // Matters when the scale is reused: a vector that is too short would be read past its end below.
  if (scale.size() < parameterCount_) return;
  forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t offset, int32_t size) {
    for (int32_t t = 0; t < rows; ++t) {
      float* entries = jacobian.data() + (row + t) * width + column;
      for (int32_t j = 0; j < size; ++j) entries[j] *= scale[offset + j];
    }
  });
}

// Each call starts again from the Jacobian and the stored diagonal, so a result does not depend on
// radii tried before. The right-hand side is J^T r without a sign change. If the columns were
// scaled, the step is in scaled parameters, and the true change of parameter j is scale[j] *
// step[j].
template <int R, int E, int F>
bool SchurComplementSolver<R, E, F>::solve(float radius, Vector& step) {
  const int32_t n = parameterCount_;
  if (!inputValid_ || jacobian_ == nullptr || residuals_ == nullptr) {
    fail(step, n);
    return false;
  }
  const float* jacobian = jacobian_->data();
  const Vector& residuals = *residuals_;
  const int64_t width = jacobian_->cols();
  const int32_t e = eliminatedSize_;
  const int32_t f = reducedSize_;
  const int32_t ew = E > 0 ? E : eliminatedBlockWidth_;

  // Damping is the clamped diagonal over the radius: a diagonal of 8 at radius 2 adds 4. An
  // infinite radius gives zero damping.
  const auto inverseRadius = static_cast<float>(1.0 / static_cast<double>(radius));
  if (damping_.size() != jtjDiagonal_.size()) damping_.resize(jtjDiagonal_.size());
  for (Eigen::Index j = 0; j < damping_.size(); ++j) damping_[j] = jtjDiagonal_[j] * inverseRadius;
  reducedRhs_.setZero();
  eliminatedRhs_.setZero();
  step.setZero(n);
  // With every reduced block constant (fixed poses) S is diag(damping) and its right-hand side
  // zero: the reduced step is zero where the factorisation would succeed, so the dense
  // factorisation is left out and only its pivot test kept.
  if (f > 0 && !hasReducedSegments_) {
    const auto diagonal = damping_.tail(f);
    for (Eigen::Index j = 0; j < diagonal.size(); ++j) {
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // values.
      if (!(diagonal[j] > 0.0f)) {
        fail(step, n);
        return false;
      }
    }
  } else {
    reducedMatrix_.setZero();
    reducedMatrix_.diagonal() = damping_.tail(f);
  }

  using EliminatedRows = ConstRowBlock<R, E>;
  using ReducedRows = ConstRowBlock<R, F>;
  using Cross = Eigen::Map<Eigen::Matrix<float, E, F>>;
  auto reducedRows = [&](const ResidualBlock& block, const Segment& segment, int32_t rows) {
    return ReducedRows(jacobian + block.firstRow * width + segment.column, rows,
                       F > 0 ? F : segment.size, Eigen::OuterStride<>(width));
  };
  auto cross = [&](const CrossBlock& block, int32_t size) {
    return Cross(crossBlocks_.data() + block.storage, size, F > 0 ? F : block.size);
  };
  // The reduced products of one residual block: S(o,o), S(o,o') for o < o', g_f.
  auto accumulateReduced = [&](const ResidualBlock& block, int32_t first, int32_t rows,
                               const auto& rowResiduals) {
    // first skips the eliminated segment of chunk rows. Starting later at i + 1 fills just the
    // upper block triangle: with e = 27, segments at offsets 27 and 39 update S at (0,0), (0,12)
    // and (12,12).
    for (int32_t i = first; i < block.segmentEnd; ++i) {
      const Segment& segment = segments_[i];
      const int32_t o = segment.offset - e;
      const int32_t s = F > 0 ? F : segment.size;
      const ReducedRows jo = reducedRows(block, segment, rows);
      reducedRhs_.template segment<F>(o, s).noalias() += jo.transpose() * rowResiduals;
      reducedMatrix_.template block<F, F>(o, o, s, s).noalias() += jo.transpose() * jo;
      for (int32_t later = i + 1; later < block.segmentEnd; ++later) {
        const Segment& other = segments_[later];
        const ReducedRows jo2 = reducedRows(block, other, rows);
        reducedMatrix_.template block<F, F>(o, other.offset - e, s, F > 0 ? F : other.size)
            .noalias() += jo.transpose() * jo2;
      }
    }
  };

  auto eliminatedRows = [&](const ResidualBlock& block, int32_t rows, int32_t ei) {
    return EliminatedRows(jacobian + block.firstRow * width, rows, ei, Eigen::OuterStride<>(width));
  };
  // W_io of one chunk, summed over its residual blocks in order; kept for the
  // back-substitution.
  auto clearCross = [&](const Chunk& chunk, int32_t ei) {
    // The buffer holds the W of the previous radius, or uninitialised memory on the first call,
    // and the accumulation below only adds.
    for (int32_t i = chunk.reducedBegin; i < chunk.reducedEnd; ++i) {
      cross(chunkReduced_[i], ei).setZero();
    }
  };
  auto accumulateCross = [&](const ResidualBlock& block, const EliminatedRows& je, int32_t rows,
                             int32_t ei) {
    for (int32_t i = block.segmentBegin + 1; i < block.segmentEnd; ++i) {
      const Segment& segment = segments_[i];
      // segment.cross sends residual blocks that share a reduced block to the same W_io, where
      // their products sum up.
      cross(chunkReduced_[segment.cross], ei).noalias() +=
          je.transpose() * reducedRows(block, segment, rows);
    }
  };

  Eigen::Matrix<float, E, 1> t(ew);                // A_i^-1 g_e,i of one chunk
  Eigen::Matrix<float, E, E> inverseWork(ew, ew);  // A_i^-1 before it is stored
  for (const Chunk& chunk : chunks_) {
    const int32_t ei = E > 0 ? E : chunk.size;
    // The work block is shared by all chunks, so it is cleared and given this chunk's damping
    // before any product is added.
    auto a = eBlockWork_.template topLeftCorner<E, E>(ei, ei);
    a.setZero();
    a.diagonal() = damping_.segment(chunk.eliminatedOffset, ei);
    auto gradientE = eliminatedRhs_.template segment<E>(chunk.eliminatedOffset, ei);
    clearCross(chunk, ei);
    for (int32_t k = chunk.residualBegin; k < chunk.residualEnd; ++k) {
      const ResidualBlock& block = residualBlocks_[k];
      const int32_t rows = R > 0 ? R : block.rows;
      const EliminatedRows je = eliminatedRows(block, rows, ei);
      const auto rowResiduals = residuals.template segment<R>(block.firstRow, rows);
      a.noalias() += je.transpose() * je;
      gradientE.noalias() += je.transpose() * rowResiduals;
      accumulateCross(block, je, rows, ei);
      // The chunk's share of B and g_f is gathered in the same pass over its rows, before the
      // elimination terms are subtracted.
      accumulateReduced(block, block.segmentBegin + 1, rows, rowResiduals);
    }

    auto inverse = inverseWork.template topLeftCorner<E, E>(ei, ei);
    if (!invertEliminatedBlock<E>(a, inverse)) {
      fail(step, n);
      return false;
    }
    // Kept so that the back-substitution needs no second inversion.
    eBlockInverses_.template block<E, E>(0, chunk.eliminatedOffset, ei, ei) = inverse;
    auto ti = t.template head<E>(ei);
    ti.noalias() = inverse * gradientE;
    for (int32_t i = chunk.reducedBegin; i < chunk.reducedEnd; ++i) {
      const CrossBlock& block = chunkReduced_[i];
      const int32_t o = block.offset - e;
      const int32_t s = F > 0 ? F : block.size;
      const auto w = cross(block, ei);
      // With scalars A = 4, W = 2, g_e = 8, B = 5 and g_f = 10, t is 2, the reduced right-hand
      // side becomes 10 - 2 * 2 = 6 and S becomes 5 - 2 * 0.25 * 2 = 4.
      reducedRhs_.template segment<F>(o, s).noalias() -= w.transpose() * ti;
      auto product = crossWork_.template topLeftCorner<F, E>(s, ei);
      // W^T A^-1 is formed once per reduced block and reused for its whole block row of S.
      product.noalias() = w.transpose() * inverse;
      reducedMatrix_.template block<F, F>(o, o, s, s).noalias() -= product * w;
      // Any two reduced blocks of a chunk become coupled here, even if no single residual block
      // contains both.
      for (int32_t later = i + 1; later < chunk.reducedEnd; ++later) {
        const CrossBlock& other = chunkReduced_[later];
        reducedMatrix_.template block<F, F>(o, other.offset - e, s, F > 0 ? F : other.size)
            .noalias() -= product * cross(other, ei);
      }
    }
  }
  const int32_t plainBegin = chunks_.empty() ? 0 : chunks_.back().residualEnd;
  for (std::size_t k = plainBegin; k < residualBlocks_.size(); ++k) {
    const ResidualBlock& block = residualBlocks_[k];
    const int32_t rows = R > 0 ? R : block.rows;
    // Plain rows have no eliminated segment, so the reduced ones start at segmentBegin itself.
    accumulateReduced(block, block.segmentBegin, rows,
                      residuals.template segment<R>(block.firstRow, rows));
  }

  // When skipped, the reduced part of the step keeps the zeros set at the start.
  if (f > 0 && hasReducedSegments_) {
    // The factor is declared Eigen::Upper, so it reads just the triangle that was filled; the
    // blocks below the diagonal were never accumulated.
    reducedFactor_.compute(reducedMatrix_);
    if (reducedFactor_.info() != Eigen::Success) {
      fail(step, n);
      return false;
    }
    step.tail(f) = reducedFactor_.solve(reducedRhs_);
  }

  for (const Chunk& chunk : chunks_) {
    const int32_t ei = E > 0 ? E : chunk.size;
    auto gradientE = eliminatedRhs_.template segment<E>(chunk.eliminatedOffset, ei);
    for (int32_t i = chunk.reducedBegin; i < chunk.reducedEnd; ++i) {
      const CrossBlock& block = chunkReduced_[i];
      const int32_t s = F > 0 ? F : block.size;
      // Turns g_e into g_e - W * step_f in place, which is fine because the next solve() rebuilds
      // it. Continuing the scalar example, step_f = 6 / 4 = 1.5 and the eliminated step is (8 - 2
      // * 1.5) / 4 = 1.25.
      gradientE.noalias() -= cross(block, ei) * step.template segment<F>(block.offset, s);
    }
    step.template segment<E>(chunk.eliminatedOffset, ei).noalias() =
        eBlockInverses_.template block<E, E>(0, chunk.eliminatedOffset, ei, ei) * gradientE;
  }
  // Catches NaN or overflow that the factorisations let through.
  if (!step.allFinite()) {
    fail(step, n);
    return false;
  }
  return true;
}

// The member templates are defined in this file, so other files can link only against the
// combinations listed here. The list must stay in step with the extern declarations in the header.
template class SchurComplementSolver<2, 3, 3>;
template class SchurComplementSolver<2, 3, 6>;
template class SchurComplementSolver<2, 3, -1>;
template class SchurComplementSolver<-1, 6, 3>;
template class SchurComplementSolver<-1, 3, 6>;
template class SchurComplementSolver<-1, -1, -1>;

}  // namespace velmar
