#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "engine/solvers/cost_function.h"
#include "engine/solvers/jet.h"

namespace velmar {

// A residual block whose Jacobian comes from forward-mode automatic differentiation. The
// functor writes the residual once over a numeric type T:
//   template <typename T> bool operator()(const T* block0, ..., T* residuals) const;
// evaluate() runs it on floats when only residuals are wanted, and on jets with one
// derivative per scalar parameter (blocks numbered one after another) when Jacobian rows
// are wanted. No allocation per evaluation: the jets are stack values. The functor is
// owned; the problem owns the cost function.
template <typename Functor, int kResidualCount, int... kBlockSizes>
class CostFunctionWithAutoDiff : public CostFunction {
 public:
  static constexpr int kBlockCount = static_cast<int>(sizeof...(kBlockSizes));
  static constexpr int kDerivativeCount = (kBlockSizes + ...);
  static_assert(kBlockCount >= 1 && kBlockCount <= 8, "one to eight parameter blocks");
  static_assert(kResidualCount >= 1, "at least one residual");
  using JetType = Jet<kDerivativeCount>;

  explicit CostFunctionWithAutoDiff(Functor* functorObject) : functor(functorObject) {
    residualSize = kResidualCount;
  }

  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    constexpr auto blocks = std::make_index_sequence<kBlockCount>{};
    if (jacobianRows == nullptr) {
      if (residuals != nullptr) return call(parameters, residuals, blocks);
      float discarded[kResidualCount];
      return call(parameters, discarded, blocks);
    }

    // Seeded and scattered with compile-time indices: every derivative slot is a constant,
    // so the jets are built in registers rather than patched in memory.
    std::array<JetType, kDerivativeCount> parameterJets;
    seed(parameters, parameterJets.data(), std::make_index_sequence<kDerivativeCount>{});
    std::array<const JetType*, kBlockCount> blockJets;
    for (int b = 0; b < kBlockCount; ++b) blockJets[b] = &parameterJets[kOffsets[b]];
    std::array<JetType, kResidualCount> residualJets;
    if (!call(blockJets.data(), residualJets.data(), blocks)) return false;

    if (residuals != nullptr) {
      for (int i = 0; i < kResidualCount; ++i) residuals[i] = residualJets[i].a;
    }
    scatter(residualJets.data(), jacobianRows, blocks);
    return true;
  }

  std::unique_ptr<Functor> functor;

 private:
  static constexpr std::array<int, kBlockCount> kSizes{kBlockSizes...};
  static constexpr std::array<int, kBlockCount> kOffsets = [] {
    std::array<int, kBlockCount> offsets{};
    int offset = 0;
    for (int b = 0; b < kBlockCount; ++b) {
      offsets[b] = offset;
      offset += kSizes[b];
    }
    return offsets;
  }();
  static constexpr std::array<int, kDerivativeCount> kBlockOf = [] {
    std::array<int, kDerivativeCount> blockOf{};
    for (int b = 0, index = 0; b < kBlockCount; ++b) {
      for (int k = 0; k < kSizes[b]; ++k) blockOf[index++] = b;
    }
    return blockOf;
  }();

  // Parameter jet `kIndex`: the value of its scalar parameter, derivative 1 at kIndex.
  template <std::size_t... kIndex>
  VELMAR_JET_INLINE static void seed(const float* const* parameters, JetType* jets,
                                     std::index_sequence<kIndex...>) {
    ((jets[kIndex] = JetType(parameters[kBlockOf[kIndex]][kIndex - kOffsets[kBlockOf[kIndex]]],
                             static_cast<int>(kIndex))),
     ...);
  }

  // Block b's derivative range of each residual into its rows; a block whose row 0 is null
  // is skipped, as is any null row.
  template <std::size_t... kBlock>
  VELMAR_JET_INLINE static void scatter(const JetType* residualJets, float* const* jacobianRows,
                                        std::index_sequence<kBlock...>) {
    (scatterBlock<kBlock>(residualJets, jacobianRows), ...);
  }
  template <std::size_t kBlock>
  VELMAR_JET_INLINE static void scatterBlock(const JetType* residualJets,
                                             float* const* jacobianRows) {
    if (jacobianRows[kBlock * kResidualCount] == nullptr) return;
    for (int i = 0; i < kResidualCount; ++i) {
      float* row = jacobianRows[kBlock * kResidualCount + i];
      if (row == nullptr) continue;
      for (int k = 0; k < kSizes[kBlock]; ++k) row[k] = residualJets[i].d(kOffsets[kBlock] + k);
    }
  }

  template <typename T, std::size_t... kBlock>
  VELMAR_JET_INLINE bool call(const T* const* blocks, T* residuals,
                              std::index_sequence<kBlock...>) const {
    return (*functor)(blocks[kBlock]..., residuals);
  }
};

}  // namespace velmar
