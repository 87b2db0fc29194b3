/*
 * Minimises a weighted sum of robust losses over residual blocks by damped Gauss-Newton steps with
 * a trust-region radius. The workspace must be set up first, then the controller reset and one
 * linearisation done before iterate, which solves the current system, evaluates a candidate state
 * and accepts or rejects it. A rejected step leaves the linear system as it was and only changes
 * the radius, while an accepted one exchanges buffers with the problem and linearises again.
 * Residuals, row weights and column scaling are shared between these steps, so each relies on what
 * the previous one left there. A dense Jacobian and a compact block form for the Schur solver go
 * through the same iteration.
 */
#include "engine/solvers/least_squares_minimizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "engine/solvers/robust_loss.h"

namespace velmar {

template <int N>
bool LeastSquaresMinimizer<N>::setUpWorkspace(LeastSquaresProblem& problem,
                                              const SolverOptions& options) {
  verbose_ = options.verbose;
  // iterate lowers this to 3 after its first progress line, so a reused object needs it restored.
  precision_ = 6;
  blockLayout_ = options.linearSolverKind == 1;
  // Runs before any count, offset or block size is read, so the layouts below are built from the
  // ordered problem.
  if (blockLayout_) problem.prepareSchurOrdering();
  const int32_t parameterCount = problem.parameterCount;
  // A fixed-width instance takes exactly N parameters, since step_ cannot be resized and
  // scaleFixedWidth walks rows N floats at a time. N = -1 accepts any count.
  if (N > 0 && parameterCount != N) return false;
  // iterate swaps candidateState_ with parameterValues, so both must have one float per parameter.
  if (static_cast<std::size_t>(parameterCount) != problem.parameterValues.size()) return false;
  const std::size_t blockCount = problem.costFunctions.size();
  if (problem.residualBlockOffsets.size() != blockCount) return false;
  int64_t rows = 0;
  for (const CostFunction* costFunction : problem.costFunctions) {
    // evaluateBlock fills parameterPointers_ without a bounds check, so a block count above the
    // scratch size would write past its end.
    if (costFunction->parameterBlockCount < 0 ||
        costFunction->parameterBlockCount > LeastSquaresProblem::kMaxBlocksPerResidual) {
      return false;
    }
    // Summed in 64 bits, so many large blocks cannot wrap around and match residualCount by
    // accident.
    rows += costFunction->residualSize;
  }
  if (rows != problem.residualCount) return false;
  const int32_t residualCount = problem.residualCount;

  candidateState_.assign(parameterCount, 0.0f);
  step_.setZero(parameterCount);
  columnScaling_.setZero(parameterCount);
  solution_.setZero(parameterCount);
  rhs_.setZero(residualCount);
  candidateResiduals_.setZero(residualCount);
  modelProduct_.setZero(residualCount);
  rowWeights_.setZero(residualCount);
  parameterPointers_.assign(LeastSquaresProblem::kMaxBlocksPerResidual, nullptr);

  rowListStart_.resize(blockCount);
  firstRow_.resize(blockCount);
  int32_t firstRow = 0;
  // Running sum of the residual sizes: sizes 2, 3 and 1 give first rows 0, 2 and 5.
  for (std::size_t k = 0; k < blockCount; ++k) {
    firstRow_[k] = firstRow;
    firstRow += problem.costFunctions[k]->residualSize;
  }
  if (blockLayout_) {
    layoutBlockJacobian(problem);
  } else {
    layoutDenseJacobian(problem);
  }

  LinearSolverOptions solverOptions;
  solverOptions.kind = options.linearSolverKind;
  solverOptions.parameterCount = parameterCount;
  if (blockLayout_) {
    // The eliminated blocks lead the state vector; everything else is reduced.
    solverOptions.groupSizes = {problem.eliminatedParameterCount,
                                parameterCount - problem.eliminatedParameterCount};
  } else {
    solverOptions.groupSizes = problem.groupSizes;
  }
  solverOptions.eliminatedBlockSize = problem.eliminatedBlockSize;
  solverOptions.reducedBlockSize = problem.reducedBlockSize;
  solverOptions.residualBlockSize = problem.residualBlockSize;
  solverOptions.maxEliminatedBlockSize = problem.maxEliminatedBlockSize;
  solverOptions.maxReducedBlockSize = problem.maxReducedBlockSize;
  solverOptions.maxReducedBlocksPerResidual = problem.maxReducedBlocksPerResidual;
  // Passed by address, so the chunk and row lists stay owned by the problem.
  solverOptions.chunks = &problem.chunks;
  solverOptions.reducedOnlyRows = &problem.reducedOnlyRows;
  linearSolver_ = LinearSolver::create(solverOptions);
  return true;
}

// Builds the pointer table that cost functions write derivatives through. The entry for parameter
// block i and residual row r of block k is rowListStart_[k] + i * residualSize + r. With 6
// columns, first row 4, r = 1 and offset 3 it points at float 5 * 6 + 3 = 33. The pointers hold
// only while jacobian_ keeps its storage, so any resize needs a new layout.
template <int N>
void LeastSquaresMinimizer<N>::layoutDenseJacobian(const LeastSquaresProblem& problem) {
  const int64_t columns = problem.parameterCount;
  jacobian_.setZero(problem.residualCount, columns);
  rowPointers_.clear();
  for (std::size_t k = 0; k < problem.costFunctions.size(); ++k) {
    const CostFunction* costFunction = problem.costFunctions[k];
    rowListStart_[k] = rowPointers_.size();
    for (int32_t i = 0; i < costFunction->parameterBlockCount; ++i) {
      // Constant blocks still take their entries, as null pointers, so the indexing by block and
      // row stays regular.
      const bool constant = problem.residualBlockStructures[k][i]->constant;
      const int32_t offset = problem.residualBlockOffsets[k][i];
      for (int32_t row = 0; row < costFunction->residualSize; ++row) {
        rowPointers_.push_back(
            constant ? nullptr : jacobian_.data() + (firstRow_[k] + row) * columns + offset);
      }
    }
  }
}

// Packs each residual's columns side by side instead of at their state offsets, so row width
// depends on block sizes and not on the parameter count. With eliminated width 3, reduced width 6
// and at most 2 reduced blocks, a row has 15 columns; reduced blocks at offsets 30 and 12 start at
// columns 9 and 3. Segments record how to get from a packed column back to the state offset.
template <int N>
void LeastSquaresMinimizer<N>::layoutBlockJacobian(const LeastSquaresProblem& problem) {
  const int32_t eliminatedWidth = problem.maxEliminatedBlockSize;
  const int32_t reducedWidth = problem.maxReducedBlockSize;
  const int64_t columns =
      eliminatedWidth + static_cast<int64_t>(reducedWidth) * problem.maxReducedBlocksPerResidual;
  // Not cleared here: every linearisation clears it before the blocks write their rows.
  jacobian_.resize(problem.residualCount, columns);
  std::size_t pointerCount = 0;
  std::size_t segmentCount = 0;
  for (const CostFunction* costFunction : problem.costFunctions) {
    // These counts only reserve capacity. The clamp keeps a negative residual size from turning
    // into a huge unsigned number, and constant blocks make the segment count an upper bound.
    pointerCount += static_cast<std::size_t>(costFunction->parameterBlockCount) *
                    static_cast<std::size_t>(std::max(costFunction->residualSize, 0));
    segmentCount += static_cast<std::size_t>(costFunction->parameterBlockCount);
  }
  rowPointers_.clear();
  rowPointers_.reserve(pointerCount);
  blockRows_.clear();
  blockRows_.reserve(problem.costFunctions.size());
  segments_.clear();
  segments_.reserve(segmentCount);
  for (std::size_t k = 0; k < problem.costFunctions.size(); ++k) {
    const CostFunction* costFunction = problem.costFunctions[k];
    const int32_t blockCount = costFunction->parameterBlockCount;
    rowListStart_[k] = rowPointers_.size();
    BlockRow blockRow{firstRow_[k], costFunction->residualSize,
                      static_cast<int32_t>(segments_.size()), 0};
    // The eliminated block's segment, then the reduced blocks in ascending offset, each in
    // the next slot.
    for (int32_t i = 0; i < blockCount; ++i) {
      const ParameterStructure* block = problem.residualBlockStructures[k][i];
      if (block->eliminated && !block->constant) {
        segments_.push_back({problem.residualBlockOffsets[k][i], block->size, 0});
      }
    }
    const std::size_t reducedBegin = segments_.size();
    for (int32_t i = 0; i < blockCount; ++i) {
      const ParameterStructure* block = problem.residualBlockStructures[k][i];
      if (!block->eliminated && !block->constant) {
        segments_.push_back({problem.residualBlockOffsets[k][i], block->size, 0});
      }
    }
    // The cost function may list its blocks in any order; sorting makes the slot depend on the
    // state offset alone.
    std::sort(segments_.begin() + reducedBegin, segments_.end(),
              [](const Segment& a, const Segment& b) { return a.offset < b.offset; });
    // Each slot has the full reduced width. A smaller block leaves the tail of its slot unwritten,
    // which stays zero because linearize clears the matrix.
    for (std::size_t slot = reducedBegin; slot < segments_.size(); ++slot) {
      segments_[slot].column =
          eliminatedWidth + reducedWidth * static_cast<int32_t>(slot - reducedBegin);
    }
    blockRow.segmentEnd = static_cast<int32_t>(segments_.size());

    // Pointers go out in the cost function's own block order, which can differ from the sorted
    // segments, so the column is found again by offset.
    for (int32_t i = 0; i < blockCount; ++i) {
      const ParameterStructure* block = problem.residualBlockStructures[k][i];
      const int32_t offset = problem.residualBlockOffsets[k][i];
      float* column = nullptr;
      if (!block->constant) {
        for (int32_t segment = blockRow.segmentBegin; segment < blockRow.segmentEnd; ++segment) {
          if (segments_[segment].offset == offset) {
            column = jacobian_.data() + static_cast<int64_t>(firstRow_[k]) * columns +
                     segments_[segment].column;
          }
        }
      }
      for (int32_t row = 0; row < costFunction->residualSize; ++row) {
        rowPointers_.push_back(column == nullptr ? nullptr : column + row * columns);
      }
    }
    blockRows_.push_back(blockRow);
  }
}

// stepTooSmall and iterate read their tolerances straight from the options, so they should be
// given the same options as this call, or the controller's copies will differ from them.
template <int N>
void LeastSquaresMinimizer<N>::resetController(const SolverOptions& options) {
  auto& settings = controller_.settings;
  settings.maxRadius = options.maxTrustRegionRadius;
  settings.minRelativeDecrease = options.minRelativeDecrease;
  settings.scaleRadiusByGain = options.nielsenRadiusUpdate;
  settings.acceptByGainRatio = options.useStepQuality;
  settings.nonMonotonicSteps = options.useNonmonotonicSteps;
  settings.maxNonMonotonicSteps = options.maxConsecutiveNonmonotonicSteps;
  settings.maxInvalidSteps = options.maxConsecutiveInvalidSteps;
  settings.parameterTolerance = options.parameterTolerance;
  settings.functionTolerance = options.functionTolerance;
  settings.minStepNorm = options.absoluteStepTolerance;
  controller_.reset();
}

// Hands the cost function pointers straight into the state, the residual vector and the Jacobian,
// with null for an output that is not wanted. parameterPointers_ is scratch shared by all blocks,
// so two blocks cannot be evaluated at once on the same object.
template <int N>
void LeastSquaresMinimizer<N>::evaluateBlock(const LeastSquaresProblem& problem, std::size_t k,
                                             const float* state, float* residuals,
                                             bool wantJacobian) {
  const CostFunction* costFunction = problem.costFunctions[k];
  const auto& offsets = problem.residualBlockOffsets[k];
  for (int32_t i = 0; i < costFunction->parameterBlockCount; ++i) {
    parameterPointers_[i] = state + offsets[i];
  }
  float* blockResiduals = residuals != nullptr ? residuals + firstRow_[k] : nullptr;
  float* const* rows = wantJacobian ? rowPointers_.data() + rowListStart_[k] : nullptr;
  costFunction->evaluate(parameterPointers_.data(), blockResiduals, rows);
}

// The loss sees the squared norm of the raw residuals, so the sum has to finish before they are
// scaled in place. Residuals 3 and 4 give 25; if the loss weight is 0.25 and m is 1, the row
// weight is 0.5 and the residuals become 1.5 and 2. The weight is also kept per row, because
// linearize applies it to the Jacobian later. The product under the root must not be negative.
template <int N>
float LeastSquaresMinimizer<N>::weightBlock(std::size_t k, int32_t count, float* residuals,
                                            int32_t kind, float b, float m) {
  const int32_t first = firstRow_[k];
  float* blockResiduals = residuals + first;
  float squaredNorm = 0.0f;
  for (int32_t i = 0; i < count; ++i) squaredNorm += blockResiduals[i] * blockResiduals[i];
  const RobustLoss loss = evaluateRobustLoss(kind, squaredNorm, b);
  const float rowWeight = std::sqrt(loss.weight * m);
  for (int32_t i = 0; i < count; ++i) {
    blockResiduals[i] *= rowWeight;
    rowWeights_[first + i] = rowWeight;
  }
  return loss.rho * m;
}

// Weighting happens only when residuals are requested. A Jacobian-only call therefore leaves
// rowWeights_ as the last residual evaluation set them, which linearize depends on. The last
// argument is ignored in this implementation.
template <int N>
float LeastSquaresMinimizer<N>::evaluate(LeastSquaresProblem& problem, const float* state,
                                         float* residuals, bool wantJacobian, bool) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < problem.costFunctions.size(); ++k) {
    evaluateBlock(problem, k, state, residuals, wantJacobian);
    if (residuals != nullptr) {
      const CostFunction* costFunction = problem.costFunctions[k];
      sum += weightBlock(k, costFunction->residualSize, residuals, costFunction->lossKind,
                         costFunction->lossScaleSquared, costFunction->weight);
    }
  }
  return 0.5f * sum;
}

// iterate linearises before it increments the counter, so a step accepted in iteration 0 is
// followed by a second fresh linearisation. From iteration 1 on, the column scaling stays fixed.
template <int N>
bool LeastSquaresMinimizer<N>::isFreshLinearization(const SolverSummary& summary, bool) const {
  return summary.iterations == 0;
}

// Builds the weighted, scaled system at parameterValues. When not fresh, rhs_ must already hold
// the weighted residuals of that state with positive sign, and rowWeights_ the matching weights;
// the swap in iterate provides both. rhs_ is negated in place, so a second call that is not fresh,
// without new residuals, would flip its sign back.
template <int N>
void LeastSquaresMinimizer<N>::linearize(LeastSquaresProblem& problem, SolverSummary& summary,
                                         bool keepScales) {
  const bool fresh = isFreshLinearization(summary, keepScales);
  // Cleared so that columns no block writes stay exactly zero whatever the weights were.
  jacobian_.setZero();
  if (fresh) {
    cost_ = evaluate(problem, problem.parameterValues.data(), rhs_.data(), true, keepScales);
  } else {
    evaluate(problem, problem.parameterValues.data(), nullptr, true, keepScales);
  }
  if (blockLayout_) {
    // A packed column belongs to different parameters in different rows, so a plain column norm
    // would mix them; the solver, which knows the layout, does the scaling.
    linearSolver_->scaleRows(jacobian_, rowWeights_);
    rhs_ = -rhs_;
    linearSolver_->scaleColumns(jacobian_, columnScaling_, fresh);
  } else if constexpr (N > 0) {
    scaleFixedWidth(fresh);
    rhs_ = -rhs_;
  } else {
    const Eigen::Index rows = jacobian_.rows();
    const Eigen::Index columns = jacobian_.cols();
    // Row weights come first, because the column norms below are taken over the weighted rows.
    for (Eigen::Index i = 0; i < rows; ++i) jacobian_.row(i) *= rowWeights_[i];
    rhs_ = -rhs_;
    if (fresh) {
      for (Eigen::Index j = 0; j < columns; ++j) {
        const float norm = std::sqrt(jacobian_.col(j).squaredNorm());
        // A zero column gets scale 1 and a norm of 3 gets 0.25; the added 1 rules out division by
        // zero.
        columnScaling_[j] = static_cast<float>(1.0 / (1.0 + static_cast<double>(norm)));
      }
    }
    for (Eigen::Index i = 0; i < rows; ++i) {
      jacobian_.row(i).array() *= columnScaling_.transpose().array();
    }
  }
  // Needs the final Jacobian and the negated residuals, so it comes after all scaling; the
  // gradient norm is read from its result.
  linearSolver_->buildNormalEquations(jacobian_, rhs_);
  summary.gradientMaxNorm = linearSolver_->gradientMaxNorm();
}

// A fresh pass goes over the rows twice, since no scale is known until every row has been added to
// its column norm. Otherwise the stored scales allow one pass.
template <int N>
void LeastSquaresMinimizer<N>::scaleFixedWidth(bool fresh) {
  // With N = -1 the array scale[N] could not be compiled, so the body is discarded for that
  // instance.
  if constexpr (N > 0) {
    // The same products as row(i) *= weight, then every row times the column scaling, and
    // each column norm summed in row order: the same bits as the dynamic form.
    const Eigen::Index rows = jacobian_.rows();
    float* const data = jacobian_.data();
    float scale[N];
    if (fresh) {
      float squaredNorms[N] = {};
      float* row = data;
      for (Eigen::Index i = 0; i < rows; ++i, row += N) {
        const float weight = rowWeights_[i];
        for (int j = 0; j < N; ++j) {
          row[j] *= weight;
          squaredNorms[j] += row[j] * row[j];
        }
      }
      for (int j = 0; j < N; ++j) {
        const float norm = std::sqrt(squaredNorms[j]);
        columnScaling_[j] = static_cast<float>(1.0 / (1.0 + static_cast<double>(norm)));
        scale[j] = columnScaling_[j];
      }
      row = data;
      for (Eigen::Index i = 0; i < rows; ++i, row += N) {
        for (int j = 0; j < N; ++j) row[j] *= scale[j];
      }
    } else {
      for (int j = 0; j < N; ++j) scale[j] = columnScaling_[j];
      float* row = data;
      for (Eigen::Index i = 0; i < rows; ++i, row += N) {
        const float weight = rowWeights_[i];
        // Weight first, then scale: float products round differently in another order.
        for (int j = 0; j < N; ++j) row[j] = (row[j] * weight) * scale[j];
      }
    }
  }
}

// Each term a(2b - a) equals b² - (b - a)², the drop in that row's squared residual: b = 3 and a =
// 2 give 8, which is 9 - 1. With no residuals the result is 0, which iterate handles as an invalid
// step.
template <int N>
float LeastSquaresMinimizer<N>::modelCostChange() {
  if (modelProduct_.size() == 0) return 0.0f;
  if (blockLayout_) {
    const int64_t columns = jacobian_.cols();
    for (const BlockRow& blockRow : blockRows_) {
      for (int32_t row = blockRow.firstRow; row < blockRow.firstRow + blockRow.rows; ++row) {
        const float* jacobianRow = jacobian_.data() + row * columns;
        float product = 0.0f;
        // The Jacobian is indexed by packed column and the solution by state offset. Constant
        // blocks have no segment and unused slot columns are never read.
        for (int32_t segment = blockRow.segmentBegin; segment < blockRow.segmentEnd; ++segment) {
          const Segment& part = segments_[segment];
          for (int32_t j = 0; j < part.size; ++j) {
            product += jacobianRow[part.column + j] * solution_[part.offset + j];
          }
        }
        modelProduct_[row] = product;
      }
    }
  } else {
    modelProduct_.noalias() = jacobian_ * solution_;
  }
  float change = 0.0f;
  for (Eigen::Index i = 0; i < modelProduct_.size(); ++i) {
    const float a = modelProduct_[i];
    change += a * (2.0f * rhs_[i] - a);
  }
  return change;
}

// The system was solved for scaled columns, so multiplying by the same scaling turns the solution
// into parameter units. The norm is taken after that, to be comparable with the state norm.
template <int N>
float LeastSquaresMinimizer<N>::scaleStep() {
  step_ = columnScaling_.cwiseProduct(solution_);
  return step_.norm();
}

// Walks the blocks with a running offset, so parameterBlocks must be in state-vector order and
// their sizes must add up to the state length.
template <int N>
void LeastSquaresMinimizer<N>::applyStep(const LeastSquaresProblem& problem) {
  const float* state = problem.parameterValues.data();
  int32_t offset = 0;
  for (const ParameterStructure* block : problem.parameterBlocks) {
    const float* current = state + offset;
    float* candidate = candidateState_.data() + offset;
    const float* delta = step_.data() + offset;
    // Copied even though nothing changes: after a swap the candidate buffer holds an older state,
    // and it may become the problem's state next.
    if (block->constant) {
      for (int32_t j = 0; j < block->size; ++j) candidate[j] = current[j];
    } else if (block->parameterization != nullptr) {
      block->parameterization->apply(current, delta, candidate);
    } else {
      for (int32_t j = 0; j < block->size; ++j) candidate[j] = current[j] + delta[j];
    }
    offset += block->size;
  }
}

// The relative bound grows with the state: a norm of 10 and a tolerance of 0.001 need a step of at
// least 0.010001. Both comparisons are strict, so a tolerance of 0 turns its test off.
template <int N>
bool LeastSquaresMinimizer<N>::stepTooSmall(const LeastSquaresProblem& problem,
                                            const SolverOptions& options, SolverSummary& summary,
                                            float stepNorm) {
  const float stateNorm =
      Eigen::Map<const Eigen::VectorXf>(problem.parameterValues.data(),
                                        static_cast<Eigen::Index>(problem.parameterValues.size()))
          .norm();
  const float needed = (stateNorm + options.parameterTolerance) * options.parameterTolerance;
  if (stepNorm < needed) {
    if (verbose_) {
      std::printf("quit on too small change xnorm: %.*g needed value: %.*g\n", precision_, stepNorm,
                  precision_, needed);
    }
    summary.status = kStepTooSmallRelative;
    return true;
  }
  if (stepNorm < options.absoluteStepTolerance) {
    if (verbose_) std::printf("quit on too small change: %.*g\n", precision_, stepNorm);
    summary.status = kStepTooSmall;
    return true;
  }
  return false;
}

// Expects a finished linearisation at parameterValues, with cost_ set for that state. Invalid and
// rejected steps solve the same system again with a new radius; only acceptance rebuilds it. Early
// returns skip the increment, so the step that ended the run is not in summary.iterations. Running
// out of iterations, too many invalid steps or a stop request leave summary.status untouched.
template <int N>
void LeastSquaresMinimizer<N>::iterate(LeastSquaresProblem& problem, const SolverOptions& options,
                                       SolverSummary& summary, float radius, bool keepScales) {
  while (summary.iterations < options.maxIterations) {
    const bool solved = linearSolver_->solve(radius, solution_);
    // A failed solve becomes NaN, and the negated comparison below sends NaN, zero and negative
    // changes down the same invalid-step path.
    const float modelChange = solved ? modelCostChange() : std::numeric_limits<float>::quiet_NaN();
    if (!(modelChange > 0.0f)) {
      if (!controller_.checkStep(modelChange)) {
        if (verbose_) std::printf("stopping because we have too many invalid steps\n");
        return;
      }
      if (verbose_) std::printf("handle invalid step\n");
      radius = controller_.rejectedRadius(radius);
      if (stopRequested()) return;
      ++summary.iterations;
      continue;
    }

    const float stepNorm = scaleStep();
    if (stepTooSmall(problem, options, summary, stepNorm)) return;

    applyStep(problem);
    // Stored loss parameters are requested whatever keepScales says, so that the candidate's cost
    // is measured with the same loss as cost_.
    const float candidateCost =
        evaluate(problem, candidateState_.data(), candidateResiduals_.data(), false, true);
    const float costChange = std::fabs(cost_ - candidateCost);
    // Fires for a small rise as well as a small fall: at cost 200 and tolerance 0.001, any change
    // below 0.2 stops. The return comes before the swap, so the candidate is dropped and the
    // current state is kept. A cost of 0 cannot pass the test, so the division in the message
    // never has a zero divisor.
    if (cost_ * options.functionTolerance > costChange) {
      if (verbose_) {
        std::printf("absolute function tolerance reached: %.*g  <=  %.*g\n", precision_,
                    costChange / cost_, precision_, options.functionTolerance);
      }
      summary.status = kFunctionToleranceReached;
      return;
    }

    const float rho = controller_.gainRatio(candidateCost, modelChange);
    if (!controller_.accepts(rho, candidateCost)) {
      if (verbose_) {
        // A rejected step has no new gradient, so the integer -999 fills that column.
        std::printf("#%3d e=%8.*g t=%9.3g r=%6.3g g=%9d %9.3g %9.3g\n", summary.iterations,
                    precision_, candidateCost, radius, rho, -999, cost_ - candidateCost, stepNorm);
        precision_ = 3;
      }
      // cost_, rhs_ and the Jacobian still describe the current state, so the next solve needs
      // only the new radius.
      radius = controller_.rejectedRadius(radius);
    } else {
      controller_.currentCost = candidateCost;
      if (verbose_) {
        std::printf("#%3d e=%8.*g t=%9.3g r=%6.3g g=%9.3g %9.3g %9.3g\n", summary.iterations,
                    precision_, candidateCost, radius, rho, summary.gradientMaxNorm,
                    cost_ - candidateCost, stepNorm);
        precision_ = 3;
      }
      radius = controller_.acceptedRadius(rho, radius);
      controller_.stepAccepted(candidateCost, modelChange);
      // Swapping avoids copies. Both swaps must come before linearize, which reads the new state
      // from the problem and negates the candidate residuals now in rhs_.
      rhs_.swap(candidateResiduals_);
      candidateState_.swap(problem.parameterValues);
      cost_ = candidateCost;
      linearize(problem, summary, keepScales);
      // Checked only after an accepted step, when the gradient is new. A norm of exactly zero does
      // not trigger this stop.
      if (summary.gradientMaxNorm > 0.0f && summary.gradientMaxNorm < options.gradientTolerance) {
        summary.status = kGradientTooSmall;
        if (verbose_)
          std::printf("gradient too small: %.*g\n", precision_, summary.gradientMaxNorm);
        return;
      }
      if (cost_ < options.costThreshold) {
        summary.status = kCostTooSmall;
        if (verbose_) std::printf("cost change too small: %.*g\n", precision_, cost_);
        return;
      }
    }
    if (stopRequested()) return;
    ++summary.iterations;
  }
}

// parameterValues holds the last accepted state here, because a candidate enters it only on
// acceptance; that state is what gets written back.
template <int N>
void LeastSquaresMinimizer<N>::finish(LeastSquaresProblem& problem, const SolverOptions&,
                                      SolverSummary& summary) {
  if (verbose_) {
    std::printf("stopped on iteration: %d\n", summary.iterations);
    std::printf("final cost: %.*g\n", precision_, cost_);
    std::printf("---------------------------\n");
  }
  summary.finalCost = cost_;
  problem.writeBackParameters();
}

// The member definitions live in this source file, so only these two widths link. Another N needs
// a line here and a matching extern declaration in the header.
template class LeastSquaresMinimizer<6>;
template class LeastSquaresMinimizer<-1>;

}  // namespace velmar
