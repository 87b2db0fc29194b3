#include "engine/solvers/schur_complement_solver.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace velmar {

namespace {

template <int Rows, int Cols>
using ConstRowBlock = Eigen::Map<const Eigen::Matrix<float, Rows, Cols, Eigen::RowMajor>,
                                 Eigen::Unaligned, Eigen::OuterStride<>>;

float clampDiagonal(float value) {
  if (value < 1e-6f) return 1e-6f;
  if (value > 1e32f) return 1e32f;
  return value;
}

void fail(LinearSolver::Vector& step, int32_t size) {
  step.resize(size);
  step.setConstant(std::numeric_limits<float>::quiet_NaN());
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
    const float c00 = a11 * a22 - a12 * a21;
    const float c01 = a21 * a02 - a22 * a01;
    const float c02 = a12 * a01 - a11 * a02;
    const float determinant = a00 * c00 + a10 * c01 + a20 * c02;
    const float reciprocal = 1.0f / determinant;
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
  return inverse.allFinite();
}

}  // namespace

template <int R, int E, int F>
SchurComplementSolver<R, E, F>::SchurComplementSolver(LinearSolverOptions options)
    : chunks_(std::move(options.chunks)),
      reducedOnlyRows_(std::move(options.reducedOnlyRows)),
      groupSizes_(std::move(options.groupSizes)),
      parameterCount_(std::max(options.parameterCount, 0)),
      reducedBlockWidth_(std::max(options.maxReducedBlockSize, 1)),
      eliminatedBlockWidth_(std::max(options.maxEliminatedBlockSize, 1)) {
  eliminatedSize_ = groupSizes_.empty() ? 0 : groupSizes_[0];
  int64_t reduced = 0;
  for (std::size_t group = 1; group < groupSizes_.size(); ++group) reduced += groupSizes_[group];
  reducedSize_ = static_cast<int32_t>(reduced);
  structureValid_ = checkStructure();
  // Rows the layouts describe and columns their segments reach.
  auto measure = [&](const BlockLayout& layout, bool chunk) {
    rowCount_ += layout.rowCount;
    for (const auto& reduced : layout.residualReducedBlocks) {
      const int64_t slots = static_cast<int64_t>(reduced.size());
      if (chunk || slots > 0) {
        requiredWidth_ =
            std::max(requiredWidth_, eliminatedBlockWidth_ + slots * reducedBlockWidth_);
      }
    }
  };
  for (const auto& [key, layout] : chunks_) measure(layout, true);
  measure(reducedOnlyRows_, false);
  if (!structureValid_) {
    // Nothing is sized from a layout that does not describe the problem.
    eliminatedSize_ = 0;
    reducedSize_ = 0;
  }
  const int32_t e = eliminatedSize_;
  const int32_t f = reducedSize_;
  const int32_t ew = E > 0 ? E : eliminatedBlockWidth_;
  damping_.setZero(parameterCount_);
  jtjDiagonal_.setZero(parameterCount_);
  eBlockWork_.setZero(ew, ew);
  crossWork_.setZero(F > 0 ? F : reducedBlockWidth_, ew);
  eBlockInverses_.setZero(ew, e);
  reducedMatrix_.setZero(f, f);
  eliminatedRhs_.setZero(e);
  reducedRhs_.setZero(f);
  const int64_t crossRows = chunks_.empty() ? e : static_cast<int64_t>(chunks_.size()) * ew;
  crossBlocks_.setZero(crossRows, f);
}

template <int R, int E, int F>
bool SchurComplementSolver<R, E, F>::checkStructure() const {
  const int32_t e = eliminatedSize_;
  const int32_t n = parameterCount_;
  if (e < 0 || reducedSize_ < 0 || static_cast<int64_t>(e) + reducedSize_ != n) return false;
  if (E > 0 && eliminatedBlockWidth_ != E) return false;
  if (F > 0 && reducedBlockWidth_ != F) return false;
  int64_t eliminatedTotal = 0;
  auto checkLayout = [&](const BlockLayout& layout, bool chunk) {
    if (layout.residualRows.size() != layout.residualReducedBlocks.size()) return false;
    if (chunk) {
      const int32_t size = layout.eliminatedSize;
      if (size <= 0 || size > eliminatedBlockWidth_ || (E > 0 && size != E)) return false;
      eliminatedTotal += size;
    }
    int64_t rows = 0;
    for (std::size_t k = 0; k < layout.residualRows.size(); ++k) {
      const int32_t blockRows = layout.residualRows[k];
      if (blockRows < 0 || (R > 0 && blockRows != R)) return false;
      rows += blockRows;
      for (const auto& [offset, size] : layout.residualReducedBlocks[k]) {
        if (offset < e || size <= 0 || size > reducedBlockWidth_ || (F > 0 && size != F) ||
            static_cast<int64_t>(offset) + size > n || layout.reducedBlocks.count(offset) == 0) {
          return false;
        }
      }
    }
    return rows == layout.rowCount;
  };
  for (const auto& [key, layout] : chunks_) {
    if (!checkLayout(layout, true)) return false;
  }
  if (!checkLayout(reducedOnlyRows_, false)) return false;
  return eliminatedTotal == e;
}

template <int R, int E, int F>
template <typename Visit>
void SchurComplementSolver<R, E, F>::forEachSegment(Visit&& visit) const {
  const int32_t ew = eliminatedBlockWidth_;
  const int32_t fw = reducedBlockWidth_;
  int64_t row = 0;
  int32_t eliminatedOffset = 0;
  auto visitLayout = [&](const BlockLayout& layout, bool chunk) {
    for (std::size_t k = 0; k < layout.residualRows.size(); ++k) {
      const int32_t rows = layout.residualRows[k];
      if (chunk) visit(row, rows, 0, eliminatedOffset, layout.eliminatedSize);
      int32_t slot = 0;
      for (const auto& [offset, size] : layout.residualReducedBlocks[k]) {
        visit(row, rows, ew + slot * fw, offset, size);
        ++slot;
      }
      row += rows;
    }
  };
  for (const auto& [key, layout] : chunks_) {
    visitLayout(layout, true);
    eliminatedOffset += layout.eliminatedSize;
  }
  visitLayout(reducedOnlyRows_, false);
}

template <int R, int E, int F>
void SchurComplementSolver<R, E, F>::buildNormalEquations(const Matrix& jacobian,
                                                          const Vector& residuals) {
  jacobian_ = &jacobian;
  residuals_ = &residuals;
  inputValid_ = structureValid_ && jacobian.rows() >= rowCount_ &&
                residuals.size() == jacobian.rows() && jacobian.cols() >= requiredWidth_;
  jtjDiagonal_.setZero(parameterCount_);
  if (inputValid_) {
    const int64_t width = jacobian.cols();
    forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t offset, int32_t size) {
      for (int32_t j = 0; j < size; ++j) {
        float sum = 0.0f;
        for (int32_t t = 0; t < rows; ++t) {
          const float value = jacobian.data()[(row + t) * width + column + j];
          sum += value * value;
        }
        jtjDiagonal_[offset + j] += sum;
      }
    });
  }
  for (Eigen::Index i = 0; i < jtjDiagonal_.size(); ++i) {
    jtjDiagonal_[i] = clampDiagonal(jtjDiagonal_[i]);
  }
}

template <int R, int E, int F>
void SchurComplementSolver<R, E, F>::scaleRows(Matrix& jacobian, const Vector& weights) {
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
  if (recompute) {
    scale.setZero(parameterCount_);
    forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t offset, int32_t size) {
      for (int32_t j = 0; j < size; ++j) {
        float sum = 0.0f;
        for (int32_t t = 0; t < rows; ++t) {
          const float value = jacobian.data()[(row + t) * width + column + j];
          sum += value * value;
        }
        scale[offset + j] += sum;
      }
    });
    for (Eigen::Index i = 0; i < scale.size(); ++i) {
      scale[i] = static_cast<float>(1.0 / (1.0 + static_cast<double>(std::sqrt(scale[i]))));
    }
  }
  if (scale.size() < parameterCount_) return;
  forEachSegment([&](int64_t row, int32_t rows, int32_t column, int32_t offset, int32_t size) {
    for (int32_t t = 0; t < rows; ++t) {
      float* entries = jacobian.data() + (row + t) * width + column;
      for (int32_t j = 0; j < size; ++j) entries[j] *= scale[offset + j];
    }
  });
}

template <int R, int E, int F>
bool SchurComplementSolver<R, E, F>::solve(float radius, Vector& step) {
  const int32_t n = parameterCount_;
  if (!inputValid_ || jacobian_ == nullptr || residuals_ == nullptr) {
    fail(step, n);
    return false;
  }
  const Matrix& jacobian = *jacobian_;
  const Vector& residuals = *residuals_;
  const int64_t width = jacobian.cols();
  const int32_t e = eliminatedSize_;
  const int32_t f = reducedSize_;
  const int32_t ew = eliminatedBlockWidth_;
  const int32_t fw = reducedBlockWidth_;

  const auto inverseRadius = static_cast<float>(1.0 / static_cast<double>(radius));
  if (damping_.size() != jtjDiagonal_.size()) damping_.resize(jtjDiagonal_.size());
  for (Eigen::Index j = 0; j < damping_.size(); ++j) damping_[j] = jtjDiagonal_[j] * inverseRadius;

  reducedRhs_.setZero();
  eliminatedRhs_.setZero();
  step.setZero(n);
  {
    int64_t chunkRow = 0;
    for (const auto& [key, layout] : chunks_) {
      for (const auto& [offset, size] : layout.reducedBlocks) {
        crossBlocks_.block(chunkRow, offset - e, layout.eliminatedSize, size).setZero();
      }
      chunkRow += ew;
    }
  }
  reducedMatrix_.setZero();
  reducedMatrix_.diagonal() = damping_.tail(f);

  Eigen::Matrix<float, E, 1> t(ew);                // A_i^-1 g_e,i of one chunk
  Eigen::Matrix<float, E, E> inverseWork(ew, ew);  // A_i^-1 before it is stored
  // Adds the reduced-by-reduced products of one residual block to S and its gradient.
  auto accumulateReduced = [&](const std::map<int32_t, int32_t>& reduced, int64_t row, int32_t rows,
                               const auto& rowResiduals) {
    int32_t slot = 0;
    for (auto it = reduced.begin(); it != reduced.end(); ++it, ++slot) {
      const int32_t o = it->first;
      const int32_t s = F > 0 ? F : it->second;
      const ConstRowBlock<R, F> jo(jacobian.data() + row * width + ew + slot * fw, rows, s,
                                   Eigen::OuterStride<>(width));
      reducedRhs_.template segment<F>(o - e, s).noalias() += jo.transpose() * rowResiduals;
      reducedMatrix_.template block<F, F>(o - e, o - e, s, s).noalias() += jo.transpose() * jo;
      int32_t laterSlot = slot + 1;
      for (auto later = std::next(it); later != reduced.end(); ++later, ++laterSlot) {
        const int32_t o2 = later->first;
        const int32_t s2 = F > 0 ? F : later->second;
        const ConstRowBlock<R, F> jo2(jacobian.data() + row * width + ew + laterSlot * fw, rows, s2,
                                      Eigen::OuterStride<>(width));
        reducedMatrix_.template block<F, F>(o - e, o2 - e, s, s2).noalias() += jo.transpose() * jo2;
      }
    }
  };

  int64_t row = 0;
  int32_t eliminatedOffset = 0;
  int64_t chunkRow = 0;
  for (const auto& [key, layout] : chunks_) {
    const int32_t ei = E > 0 ? E : layout.eliminatedSize;
    auto a = eBlockWork_.template topLeftCorner<E, E>(ei, ei);
    a.setZero();
    a.diagonal() = damping_.segment(eliminatedOffset, ei);
    auto gradientE = eliminatedRhs_.template segment<E>(eliminatedOffset, ei);
    for (std::size_t k = 0; k < layout.residualRows.size(); ++k) {
      const int32_t rows = R > 0 ? R : layout.residualRows[k];
      const ConstRowBlock<R, E> je(jacobian.data() + row * width, rows, ei,
                                   Eigen::OuterStride<>(width));
      const auto rowResiduals = residuals.template segment<R>(row, rows);
      a.noalias() += je.transpose() * je;
      gradientE.noalias() += je.transpose() * rowResiduals;
      int32_t slot = 0;
      for (const auto& [offset, size] : layout.residualReducedBlocks[k]) {
        const int32_t s = F > 0 ? F : size;
        const ConstRowBlock<R, F> jo(jacobian.data() + row * width + ew + slot * fw, rows, s,
                                     Eigen::OuterStride<>(width));
        crossBlocks_.template block<E, F>(chunkRow, offset - e, ei, s).noalias() +=
            je.transpose() * jo;
        ++slot;
      }
      accumulateReduced(layout.residualReducedBlocks[k], row, rows, rowResiduals);
      row += layout.residualRows[k];
    }

    auto inverse = eBlockInverses_.template block<E, E>(0, eliminatedOffset, ei, ei);
    if (!invertEliminatedBlock<E>(a, inverseWork.template topLeftCorner<E, E>(ei, ei))) {
      fail(step, n);
      return false;
    }
    inverse = inverseWork.template topLeftCorner<E, E>(ei, ei);
    auto ti = t.template head<E>(ei);
    ti.noalias() = inverse * gradientE;
    for (auto it = layout.reducedBlocks.begin(); it != layout.reducedBlocks.end(); ++it) {
      const int32_t o = it->first;
      const int32_t s = F > 0 ? F : it->second;
      const auto w = crossBlocks_.template block<E, F>(chunkRow, o - e, ei, s);
      reducedRhs_.template segment<F>(o - e, s).noalias() -= w.transpose() * ti;
      auto cross = crossWork_.template topLeftCorner<F, E>(s, ei);
      cross.noalias() = w.transpose() * inverse;
      reducedMatrix_.template block<F, F>(o - e, o - e, s, s).noalias() -= cross * w;
      for (auto later = std::next(it); later != layout.reducedBlocks.end(); ++later) {
        const int32_t o2 = later->first;
        const int32_t s2 = F > 0 ? F : later->second;
        const auto w2 = crossBlocks_.template block<E, F>(chunkRow, o2 - e, ei, s2);
        reducedMatrix_.template block<F, F>(o - e, o2 - e, s, s2).noalias() -= cross * w2;
      }
    }
    eliminatedOffset += ei;
    chunkRow += ew;
  }
  for (std::size_t k = 0; k < reducedOnlyRows_.residualRows.size(); ++k) {
    const int32_t rows = R > 0 ? R : reducedOnlyRows_.residualRows[k];
    const auto rowResiduals = residuals.template segment<R>(row, rows);
    accumulateReduced(reducedOnlyRows_.residualReducedBlocks[k], row, rows, rowResiduals);
    row += reducedOnlyRows_.residualRows[k];
  }

  if (f > 0) {
    reducedFactor_.compute(reducedMatrix_);
    if (reducedFactor_.info() != Eigen::Success) {
      fail(step, n);
      return false;
    }
    step.tail(f) = reducedFactor_.solve(reducedRhs_);
  }

  eliminatedOffset = 0;
  chunkRow = 0;
  for (const auto& [key, layout] : chunks_) {
    const int32_t ei = E > 0 ? E : layout.eliminatedSize;
    auto gradientE = eliminatedRhs_.template segment<E>(eliminatedOffset, ei);
    for (const auto& [offset, size] : layout.reducedBlocks) {
      const int32_t s = F > 0 ? F : size;
      gradientE.noalias() -= crossBlocks_.template block<E, F>(chunkRow, offset - e, ei, s) *
                             step.template segment<F>(offset, s);
    }
    step.template segment<E>(eliminatedOffset, ei).noalias() =
        eBlockInverses_.template block<E, E>(0, eliminatedOffset, ei, ei) * gradientE;
    eliminatedOffset += ei;
    chunkRow += ew;
  }
  if (!step.allFinite()) {
    fail(step, n);
    return false;
  }
  return true;
}

template class SchurComplementSolver<2, 3, 3>;
template class SchurComplementSolver<2, 3, 6>;
template class SchurComplementSolver<2, 3, -1>;
template class SchurComplementSolver<-1, 6, 3>;
template class SchurComplementSolver<-1, 3, 6>;
template class SchurComplementSolver<-1, -1, -1>;

}  // namespace velmar
