#include "engine/solvers/schur_complement_solver.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "engine/solvers/least_squares_problem.h"

namespace velmar {
namespace {

using Matrix = LinearSolver::Matrix;
using Vector = LinearSolver::Vector;

// A residual block that is never evaluated: only its shape matters here.
struct ShapeOnlyCost : CostFunction {
  explicit ShapeOnlyCost(int rows) { residualSize = rows; }
  bool evaluate(const float* const*, float*, float* const*) const override { return true; }
};

// A bundle-adjustment-shaped problem: points (group 0) seen by poses (group 1), residual
// blocks listing a point and one or two poses (the second pose list descending), plain
// pose-pair blocks, one constant pose and one constant point in group 0.
struct ShapedProblem {
  std::vector<std::vector<float>> points;
  std::vector<std::vector<float>> poses;
  LeastSquaresProblem problem;

  ShapedProblem(const std::vector<int>& pointSizes, const std::vector<int>& poseSizes,
                const std::vector<int>& rowCycle, bool everyPoseConstant = false) {
    for (int size : pointSizes) points.emplace_back(size, 1.0f);
    for (int size : poseSizes) poses.emplace_back(size, 1.0f);
    std::size_t cycle = 0;
    auto rows = [&] { return rowCycle[cycle++ % rowCycle.size()]; };
    const int poseCount = static_cast<int>(poses.size());
    for (std::size_t p = 0; p < points.size(); ++p) {
      for (int v = 0; v < 2; ++v) {
        const int pose = static_cast<int>(p + v) % poseCount;
        add(rows(), {points[p].data(), poses[pose].data()});
      }
      if (p % 3 == 0) {
        const int high = static_cast<int>(p + 2) % poseCount;
        const int low = static_cast<int>(p + 1) % poseCount;
        add(rows(), {points[p].data(), poses[std::max(high, low)].data(),
                     poses[std::min(high, low)].data()});
      }
    }
    for (int pose = 1; pose < poseCount; ++pose) {
      add(rows(), {poses[pose].data(), poses[pose - 1].data()});
    }
    for (auto& point : points) problem.setParameterBlockGroup(point.data(), 0);
    for (auto& pose : poses) problem.setParameterBlockGroup(pose.data(), 1);
    problem.setParameterBlockConstant(poses[1].data());
    if (everyPoseConstant) {
      for (auto& pose : poses) problem.setParameterBlockConstant(pose.data());
    }
    problem.setParameterBlockConstant(points[2].data());
    problem.prepareSchurOrdering();
  }

  void add(int rows, std::vector<float*> blocks) {
    std::vector<int32_t> sizes;
    for (float* block : blocks) {
      for (auto* list : {&points, &poses}) {
        for (auto& values : *list) {
          if (values.data() == block) sizes.push_back(static_cast<int32_t>(values.size()));
        }
      }
    }
    problem.addResidualBlock(new ShapeOnlyCost(rows), blocks, sizes);
  }

  LinearSolverOptions options() const {
    LinearSolverOptions options;
    options.kind = 1;
    options.parameterCount = problem.parameterCount;
    options.groupSizes = {problem.eliminatedParameterCount,
                          problem.parameterCount - problem.eliminatedParameterCount};
    options.chunks = &problem.chunks;
    options.reducedOnlyRows = &problem.reducedOnlyRows;
    options.eliminatedBlockSize = problem.eliminatedBlockSize;
    options.reducedBlockSize = problem.reducedBlockSize;
    options.residualBlockSize = problem.residualBlockSize;
    options.maxEliminatedBlockSize = problem.maxEliminatedBlockSize;
    options.maxReducedBlockSize = problem.maxReducedBlockSize;
    options.maxReducedBlocksPerResidual = problem.maxReducedBlocksPerResidual;
    return options;
  }

  // Random entries in the block layout's used columns, and the same Jacobian laid out
  // densely (one column per parameter) from the documented layout.
  void randomJacobian(unsigned seed, Matrix& block, Matrix& dense, Vector& residuals) const {
    std::mt19937 random(seed);
    std::normal_distribution<float> gaussian;
    const int64_t width = problem.maxEliminatedBlockSize + int64_t{problem.maxReducedBlockSize} *
                                                               problem.maxReducedBlocksPerResidual;
    block = Matrix::Constant(problem.residualCount, width, 1e30f);  // unused columns: poison
    dense = Matrix::Zero(problem.residualCount, problem.parameterCount);
    residuals.resize(problem.residualCount);
    for (auto& value : residuals) value = gaussian(random);
    int row = 0;
    for (std::size_t k = 0; k < problem.costFunctions.size(); ++k) {
      const CostFunction* cost = problem.costFunctions[k];
      std::vector<std::pair<int32_t, int32_t>> reduced;  // offset, size
      for (int32_t i = 0; i < cost->parameterBlockCount; ++i) {
        const ParameterStructure* structure = problem.residualBlockStructures[k][i];
        const int32_t offset = problem.residualBlockOffsets[k][i];
        if (structure->constant) continue;
        if (structure->eliminated) {
          for (int t = 0; t < cost->residualSize; ++t) {
            for (int j = 0; j < structure->size; ++j) {
              block(row + t, j) = dense(row + t, offset + j) = gaussian(random);
            }
          }
        } else {
          reduced.emplace_back(offset, structure->size);
        }
      }
      std::sort(reduced.begin(), reduced.end());
      for (std::size_t slot = 0; slot < reduced.size(); ++slot) {
        const int64_t column =
            problem.maxEliminatedBlockSize + int64_t{problem.maxReducedBlockSize} * slot;
        for (int t = 0; t < cost->residualSize; ++t) {
          for (int j = 0; j < reduced[slot].second; ++j) {
            block(row + t, column + j) = dense(row + t, reduced[slot].first + j) = gaussian(random);
          }
        }
      }
      row += cost->residualSize;
    }
  }
};

// The damped normal equations A x = g in double, from the dense Jacobian.
struct DampedSystem {
  Eigen::MatrixXd a;
  Eigen::VectorXd g;
  DampedSystem(const Matrix& dense, const Vector& residuals, float radius) {
    const Eigen::MatrixXd j = dense.cast<double>();
    a = j.transpose() * j;
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      a(i, i) += std::clamp(static_cast<double>(static_cast<float>(a(i, i))), 1e-6, 1e32) / radius;
    }
    g = j.transpose() * residuals.cast<double>();
  }
  // Backward error of a single-precision solution, relative to the system's scale.
  double relativeResidual(const Vector& x) const {
    const Eigen::VectorXd xd = x.cast<double>();
    return (a * xd - g).norm() / (a.norm() * xd.norm() + g.norm());
  }
};

Eigen::VectorXd denseStep(const Matrix& dense, const Vector& residuals, float radius) {
  const DampedSystem system(dense, residuals, radius);
  return system.a.ldlt().solve(system.g);
}

template <int R, int E, int F>
bool isInstance(const LinearSolver* solver) {
  return dynamic_cast<const SchurComplementSolver<R, E, F>*>(solver) != nullptr;
}

TEST(SchurComplementSolverTest, EveryInstanceMatchesTheDenseDampedSolve) {
  struct Case {
    const char* name;
    std::vector<int> pointSizes;
    std::vector<int> poseSizes;
    std::vector<int> rowCycle;
    bool (*expectedInstance)(const LinearSolver*);
  };
  const std::vector<int> points3(9, 3);
  const Case cases[] = {
      {"<2,3,3>", points3, {3, 3, 3, 3}, {2}, isInstance<2, 3, 3>},
      {"<2,3,6>", points3, {6, 6, 6, 6}, {2}, isInstance<2, 3, 6>},
      {"<2,3,-1>", points3, {6, 4, 6, 4}, {2}, isInstance<2, 3, -1>},
      {"<-1,6,3>", std::vector<int>(9, 6), {3, 3, 3, 3}, {2, 3}, isInstance<-1, 6, 3>},
      {"<-1,3,6>", points3, {6, 6, 6, 6}, {3, 2}, isInstance<-1, 3, 6>},
      {"<-1,-1,-1>", {3, 4, 3, 4, 3, 4, 3, 4, 3}, {6, 6, 6, 6}, {2}, isInstance<-1, -1, -1>},
      {"<-1,-1,-1> rows 2, E 3, F 3 mixed rows",
       points3,
       {3, 3, 3, 3},
       {2, 1},
       isInstance<-1, -1, -1>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedProblem shaped(c.pointSizes, c.poseSizes, c.rowCycle);
    auto solver = LinearSolver::create(shaped.options());
    ASSERT_TRUE(c.expectedInstance(solver.get()));
    Matrix block;
    Matrix dense;
    Vector residuals;
    shaped.randomJacobian(17, block, dense, residuals);
    solver->buildNormalEquations(block, residuals);
    EXPECT_EQ(solver->gradientMaxNorm(), -1.0f);

    Vector step(shaped.problem.parameterCount);
    for (float radius : {1e4f, 3.0f, 1.5f}) {
      ASSERT_TRUE(solver->solve(radius, step)) << radius;
      // Solves the damped dense system to single precision (a backward-error test, as the
      // lightly damped systems can be ill-conditioned), and matches its double solution
      // wherever the damping keeps the system well-conditioned.
      const DampedSystem system(dense, residuals, radius);
      EXPECT_LT(system.relativeResidual(step), 1e-5) << "radius " << radius;
      if (radius < 10.0f) {
        const Eigen::VectorXd expected = system.a.ldlt().solve(system.g);
        EXPECT_LT((step.cast<double>() - expected).norm(), 1e-4 * (1.0 + expected.norm()))
            << "radius " << radius;
      }
    }
    // After 3 and 1.5 on one Jacobian, the step equals a fresh solver's at 1.5.
    auto fresh = LinearSolver::create(shaped.options());
    fresh->buildNormalEquations(block, residuals);
    Vector freshStep(shaped.problem.parameterCount);
    ASSERT_TRUE(fresh->solve(1.5f, freshStep));
    EXPECT_EQ(step, freshStep);
  }
}

TEST(SchurComplementSolverTest, JacobiColumnScalingMatchesTheDenseColumns) {
  ShapedProblem shaped(std::vector<int>(6, 3), {6, 6, 6}, {2});
  auto solver = LinearSolver::create(shaped.options());
  Matrix block;
  Matrix dense;
  Vector residuals;
  shaped.randomJacobian(5, block, dense, residuals);
  Vector scale;
  solver->scaleColumns(block, scale, true);
  ASSERT_EQ(scale.size(), shaped.problem.parameterCount);
  for (Eigen::Index j = 0; j < dense.cols(); ++j) {
    const double norm = dense.col(j).cast<double>().norm();
    EXPECT_NEAR(scale[j], 1.0 / (1.0 + norm), 1e-6) << j;  // constant columns get 1
    dense.col(j) *= scale[j];
  }
  // The scaled block Jacobian solves like the scaled dense one; a second pass without
  // recomputing applies the same scale again.
  solver->buildNormalEquations(block, residuals);
  Vector step(shaped.problem.parameterCount);
  ASSERT_TRUE(solver->solve(100.0f, step));
  EXPECT_LT((step.cast<double>() - denseStep(dense, residuals, 100.0f)).norm(), 1e-4);
  const Vector before = scale;
  solver->scaleColumns(block, scale, false);
  EXPECT_EQ(scale, before);
}

TEST(SchurComplementSolverTest, ZeroColumnsAndRowWeights) {
  ShapedProblem shaped(std::vector<int>(6, 3), {6, 6, 6}, {2});
  auto solver = LinearSolver::create(shaped.options());
  auto* schur = dynamic_cast<SchurComplementSolver<2, 3, 6>*>(solver.get());
  ASSERT_NE(schur, nullptr);
  EXPECT_EQ(schur->gradientMaxNorm(), -1.0f);
  Matrix block;
  Matrix dense;
  Vector residuals;
  shaped.randomJacobian(9, block, dense, residuals);
  // An all-zero Jacobian keeps every diagonal entry at the 1e-6 floor and every step at 0.
  Matrix zero = Matrix::Zero(block.rows(), block.cols());
  schur->buildNormalEquations(zero, residuals);
  EXPECT_TRUE((schur->jtjDiagonal().array() == 1e-6f).all());
  Vector step(shaped.problem.parameterCount);
  ASSERT_TRUE(schur->solve(10.0f, step));
  EXPECT_TRUE((step.array() == 0.0f).all());

  // Row weights multiply exactly the stored entries.
  Vector weights(block.rows());
  for (Eigen::Index i = 0; i < weights.size(); ++i) weights[i] = 0.5f + 0.1f * (i % 7);
  schur->scaleRows(block, weights);
  dense = weights.asDiagonal() * dense;
  schur->buildNormalEquations(block, residuals);
  ASSERT_TRUE(schur->solve(7.0f, step));
  EXPECT_LT((step.cast<double>() - denseStep(dense, residuals, 7.0f)).norm(), 1e-4);
}

// Every pose held (points refined against fixed cameras): the reduced system has no free
// block, the pose steps are exactly zero and the point steps those of the dense solve; a
// radius that leaves no damping fails as the factorisation of S would.
TEST(SchurComplementSolverTest, EveryReducedBlockConstant) {
  for (const std::vector<int>& poseSizes : {std::vector<int>{6, 6, 6}, std::vector<int>{3, 3, 3}}) {
    ShapedProblem shaped(std::vector<int>(6, 3), poseSizes, {2}, true);
    auto solver = LinearSolver::create(shaped.options());
    Matrix block;
    Matrix dense;
    Vector residuals;
    shaped.randomJacobian(11, block, dense, residuals);
    solver->buildNormalEquations(block, residuals);
    const int32_t e = shaped.problem.eliminatedParameterCount;
    const int32_t f = shaped.problem.parameterCount - e;
    ASSERT_GT(f, 0);
    Vector step(shaped.problem.parameterCount);
    for (float radius : {1e4f, 2.0f}) {
      ASSERT_TRUE(solver->solve(radius, step)) << radius;
      EXPECT_TRUE((step.tail(f).array() == 0.0f).all()) << radius;
      const Eigen::VectorXd expected = denseStep(dense, residuals, radius);
      EXPECT_LT((step.head(e).cast<double>() - expected.head(e)).norm(),
                1e-4 * (1.0 + expected.norm()))
          << radius;
    }
    EXPECT_FALSE(solver->solve(std::numeric_limits<float>::infinity(), step));
    EXPECT_TRUE(step.array().isNaN().all());
  }
}

TEST(SchurComplementSolverTest, NonFiniteInputMakesTheStepInvalid) {
  ShapedProblem shaped(std::vector<int>(6, 3), {6, 6, 6}, {2});
  auto solver = LinearSolver::create(shaped.options());
  Matrix block;
  Matrix dense;
  Vector residuals;
  shaped.randomJacobian(2, block, dense, residuals);
  block(0, 1) = std::nanf("");
  solver->buildNormalEquations(block, residuals);
  Vector step(shaped.problem.parameterCount);
  EXPECT_FALSE(solver->solve(1.0f, step));
  EXPECT_TRUE(step.array().isNaN().all());

  // A Jacobian narrower than the layout is refused rather than read out of bounds.
  Matrix narrow = Matrix::Zero(block.rows(), 2);
  solver->buildNormalEquations(narrow, residuals);
  EXPECT_FALSE(solver->solve(1.0f, step));
}

}  // namespace
}  // namespace velmar
