#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "engine/solvers/lm_functions.h"
#include "engine/solvers/minimizer.h"

namespace velmar {

// Workspace and steps shared by LevenbergMarquardt<N> and Irls<N>: the Jacobian layout,
// robustly weighted evaluation, linearisation with Jacobi column scaling, the model cost
// change, the candidate update and the trust-region iteration with its stopping tests.
// N = 6 holds the step in a fixed six-float vector; N = -1 sizes everything at run time.
template <int N>
class LeastSquaresMinimizer : public Minimizer {
 protected:
  using Matrix = LinearSolver::Matrix;
  using Vector = LinearSolver::Vector;
  using StepVector = Eigen::Matrix<float, N, 1>;

  // Sizes the workspace for `problem`, lays out the Jacobian and creates the linear
  // solver. False when the problem does not fit (see Minimizer::minimize).
  bool setUpWorkspace(LeastSquaresProblem& problem, const SolverOptions& options);

  // Copies the step-control settings and clears the controller's running state.
  void resetController(const SolverOptions& options);

  // Evaluates every residual block at `state`. With `residuals`, weights them by the robust
  // loss (rows times o = sqrt(w * m), row weights o) and returns 0.5 * sum of m * rho;
  // without, returns 0. With `wantJacobian` the blocks write their Jacobian rows.
  // `keepScales` is the IRLS switch between re-estimated and stored loss parameters.
  virtual float evaluate(LeastSquaresProblem& problem, const float* state, float* residuals,
                         bool wantJacobian, bool keepScales);

  // Whether a linearisation recomputes residuals, cost and column scaling.
  virtual bool isFreshLinearization(const SolverSummary& summary, bool keepScales) const;

  void linearize(LeastSquaresProblem& problem, SolverSummary& summary, bool keepScales);
  // Row weights and column scaling of the dense N-column Jacobian (N > 0), in place.
  void scaleFixedWidth(bool fresh);

  // Row pointers of the dense Jacobian (R x P, column = state offset).
  void layoutDenseJacobian(const LeastSquaresProblem& problem);
  // Row pointers of the block Jacobian of the Schur solver: per row the eliminated block's
  // columns first, then one slot of maxReducedBlockSize columns per reduced block in
  // ascending state offset (the order the solver reads them in).
  void layoutBlockJacobian(const LeastSquaresProblem& problem);

  // d = sum a_i (2 b_i - a_i) with a = J * solution and b the right-hand side: twice the
  // decrease of the linear model of half the squared residual norm.
  float modelCostChange();

  // step = column scaling x solution; returns its norm.
  float scaleStep();

  // candidateState = state (+) step, block by block (update rule or addition).
  void applyStep(const LeastSquaresProblem& problem);

  // Checks the step against the relative and absolute step tolerances; sets the status
  // and prints the message when one fires.
  bool stepTooSmall(const LeastSquaresProblem& problem, const SolverOptions& options,
                    SolverSummary& summary, float stepNorm);

  // The Levenberg-Marquardt iteration from summary.iterations up to maxIterations.
  void iterate(LeastSquaresProblem& problem, const SolverOptions& options, SolverSummary& summary,
               float radius, bool keepScales);

  // Closing lines, final cost and write-back.
  void finish(LeastSquaresProblem& problem, const SolverOptions& options, SolverSummary& summary);

  // Evaluates residual block k (residual output at its first row when `residuals`).
  void evaluateBlock(const LeastSquaresProblem& problem, std::size_t k, const float* state,
                     float* residuals, bool wantJacobian);
  // Applies loss (kind, b) and weight m to the `count` residuals of block k and sets their
  // row weights; returns m * rho.
  float weightBlock(std::size_t k, int32_t count, float* residuals, int32_t kind, float b, float m);

  bool verbose_ = false;  // progress lines on the standard output
  int precision_ = 6;     // float precision of the lines; 3 after the first LM progress line

  std::vector<float> candidateState_;  // exchanged with the problem's parameterValues
  StepVector step_;
  Vector columnScaling_;
  Vector solution_;
  Vector rhs_;  // negated weighted residuals at the current state
  Vector candidateResiduals_;
  Vector modelProduct_;
  Matrix jacobian_;  // weighted, column-scaled
  LMFunctions<float> controller_;
  std::vector<float*> rowPointers_;        // every block's Jacobian rows, block-major
  std::vector<std::size_t> rowListStart_;  // per residual block: first entry of rowPointers_
  std::vector<int32_t> firstRow_;          // per residual block: its first Jacobian row
  Vector rowWeights_;
  std::vector<const float*> parameterPointers_;  // scratch, eight entries

  // Block layout (Schur solver) only: where each residual block's columns sit.
  struct Segment {
    int32_t offset;  // in the state vector and the solution
    int32_t size;
    int32_t column;  // first column in the block Jacobian
  };
  struct BlockRow {
    int32_t firstRow;
    int32_t rows;
    int32_t segmentBegin;  // into segments_: eliminated block (if any) first, then reduced
    int32_t segmentEnd;
  };
  bool blockLayout_ = false;
  std::vector<BlockRow> blockRows_;
  std::vector<Segment> segments_;
};

extern template class LeastSquaresMinimizer<6>;
extern template class LeastSquaresMinimizer<-1>;

}  // namespace velmar
