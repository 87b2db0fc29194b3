/*
 * Checks the dense solver through its public accessors and its steps: which instance the factory
 * returns, how the diagonal is damped, how close float steps come to a double reference, and how
 * failure is reported. Most tests set up a small Jacobian and residual vector, build the normal
 * equations and then solve for one or more radii.
 */
#include "engine/solvers/dense_cholesky_solver.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <random>

namespace velmar {
namespace {

using Matrix = LinearSolver::Matrix;
using Vector = LinearSolver::Vector;

LinearSolverOptions denseOptions(int parameterCount, int kind = 0) {
  LinearSolverOptions options;
  options.kind = kind;
  options.parameterCount = parameterCount;
  return options;
}

// Reference step in double: (H + diag(clamp(diag H)) / radius) x = J^T r.
Eigen::VectorXd referenceStep(const Matrix& jacobian, const Vector& residuals, float radius) {
  const Eigen::MatrixXd j = jacobian.cast<double>();
  Eigen::MatrixXd a = j.transpose() * j;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    // The clamp reads the undamped entry before the sum is stored, as the solver does with its
    // separate matrix.
    a(i, i) += std::clamp(a(i, i), 1e-6, 1e32) / radius;
  }
  return a.ldlt().solve(j.transpose() * residuals.cast<double>());
}

TEST(LinearSolverTest, FactoryPicksTheDenseInstanceByKindAndSize) {
  struct Case {
    int kind;
    int parameters;
    int expectedSize;  // 6, 7 or -1
  };
  // The fixed sizes are chosen for kind 0 with exactly 6 or 7 parameters; another kind gets the
  // dynamic instance even at those sizes.
  const Case cases[] = {{0, 6, 6},  {0, 7, 7},  {0, 5, -1}, {0, 8, -1},
                        {0, 0, -1}, {2, 6, -1}, {-3, 7, -1}};
  for (const Case& c : cases) {
    auto solver = LinearSolver::create(denseOptions(c.parameters, c.kind));
    // The three instances are unrelated final classes, so at most one of these casts can succeed.
    const bool isSix = dynamic_cast<DenseCholeskySolver<6>*>(solver.get()) != nullptr;
    const bool isSeven = dynamic_cast<DenseCholeskySolver<7>*>(solver.get()) != nullptr;
    const bool isDynamic = dynamic_cast<DenseCholeskySolver<-1>*>(solver.get()) != nullptr;
    EXPECT_EQ(isSix, c.expectedSize == 6) << c.kind << "/" << c.parameters;
    EXPECT_EQ(isSeven, c.expectedSize == 7) << c.kind << "/" << c.parameters;
    EXPECT_EQ(isDynamic, c.expectedSize == -1) << c.kind << "/" << c.parameters;
  }
}

TEST(DenseCholeskySolverTest, DampingOfZeroAndSmallDiagonalEntries) {
  // Column 1 is zero; column 0 has H_00 = 2; column 2 has H_22 = 1e33.
  Matrix jacobian = Matrix::Zero(3, 3);
  jacobian(0, 0) = 1.0f;
  jacobian(1, 0) = 1.0f;
  // The square root makes the squared column come out near 1e33, above the upper clamp yet within
  // float range.
  jacobian(2, 2) = std::sqrt(1e33f);
  Vector residuals(3);
  residuals << 1.0f, 2.0f, 3.0f;
  DenseCholeskySolver<-1> solver(denseOptions(3));
  solver.buildNormalEquations(jacobian, residuals);
  Vector step(3);
  ASSERT_TRUE(solver.solve(1e4f, step));

  // H_00 = 1 + 1 = 2, and 2 / 1e4 = 2e-4. The gradient entry is 1 * 1 + 1 * 2 = 3, hence the step
  // of 3 / 2.0002 below.
  EXPECT_FLOAT_EQ(solver.damping()[0], 2e-4f);
  EXPECT_FLOAT_EQ(solver.dampedMatrix()(0, 0), 2.0002f);
  // The lower clamp gives the zero column a damping of 1e-10; without it the pivot would be zero
  // and the factorisation would fail.
  EXPECT_FLOAT_EQ(solver.damping()[1], 1e-6f / 1e4f);
  EXPECT_EQ(step[1], 0.0f);  // a parameter nothing depends on does not move
  EXPECT_FLOAT_EQ(solver.damping()[2], 1e32f / 1e4f);
  EXPECT_FLOAT_EQ(step[0], 3.0f / 2.0002f);
}

TEST(DenseCholeskySolverTest, GradientMaxNormIsLargestAbsoluteEntry) {
  // With an identity Jacobian the gradient equals the residuals, so the answer comes from -3 and a
  // missing absolute value would give 2.
  Matrix jacobian = Matrix::Identity(6, 6);
  Vector residuals(6);
  residuals << 1, -3, 2, 0, 0, 0;
  DenseCholeskySolver<6> solver(denseOptions(6));
  solver.buildNormalEquations(jacobian, residuals);
  EXPECT_EQ(solver.gradientMaxNorm(), 3.0f);
}

TEST(DenseCholeskySolverTest, FixedAndDynamicInstancesMatchTheReferenceStep) {
  std::mt19937 random(7);
  std::normal_distribution<float> gaussian;
  // 6 and 7 reach the fixed instances; 12 and 13 lie on either side of the switch to forming just
  // the lower triangle.
  for (int parameters : {6, 7, 12, 13, 30}) {
    Matrix jacobian(3 * parameters, parameters);
    for (Eigen::Index i = 0; i < jacobian.size(); ++i) jacobian.data()[i] = gaussian(random);
    Vector residuals(jacobian.rows());
    for (Eigen::Index i = 0; i < residuals.size(); ++i) residuals[i] = gaussian(random);

    // The first radius barely damps the system; the second adds twice the diagonal.
    for (float radius : {1e4f, 0.5f}) {
      const Eigen::VectorXd expected = referenceStep(jacobian, residuals, radius);
      auto solver = LinearSolver::create(denseOptions(parameters));
      DenseCholeskySolver<-1> dynamic(denseOptions(parameters));
      Vector step(parameters);
      Vector dynamicStep(parameters);
      solver->buildNormalEquations(jacobian, residuals);
      dynamic.buildNormalEquations(jacobian, residuals);
      ASSERT_TRUE(solver->solve(radius, step));
      ASSERT_TRUE(dynamic.solve(radius, dynamicStep));
      const double scale = expected.norm();
      EXPECT_LT((step.cast<double>() - expected).norm(), 1e-4 * scale) << parameters;
      // Compares fixed with dynamic storage at 6 and 7; for the larger sizes both solvers are of
      // the dynamic type.
      EXPECT_LT((dynamicStep - step).norm(), 1e-5 * scale) << parameters;
    }
  }
}

TEST(DenseCholeskySolverTest, RepeatedSolvesReuseTheNormalEquations) {
  Matrix jacobian(4, 2);
  jacobian << 1, 2, 3, 4, 5, 6, 7, 9;
  Vector residuals(4);
  residuals << 1, -1, 2, 0.5;
  DenseCholeskySolver<-1> solver(denseOptions(2));
  solver.buildNormalEquations(jacobian, residuals);
  Vector first(2);
  Vector second(2);
  Vector fresh(2);
  solver.solve(10.0f, first);
  // H_00 is 84, so radius 10 gives 92.4 on the diagonal and radius 0.1 gives 924. Damping left
  // over from the first solve would make it 932.4.
  solver.solve(0.1f, second);
  DenseCholeskySolver<-1> other(denseOptions(2));
  other.buildNormalEquations(jacobian, residuals);
  other.solve(0.1f, fresh);
  // Exact equality is expected, since both solvers perform the same operations on the same input.
  EXPECT_EQ(second, fresh);
  EXPECT_NE(first, second);
}

TEST(DenseCholeskySolverTest, NonFiniteSystemsFailWithNanStep) {
  struct Case {
    const char* name;
    float entry;
  };
  for (const Case& c : {Case{"nan", std::nanf("")}, Case{"inf", INFINITY}}) {
    Matrix jacobian = Matrix::Identity(6, 6);
    // The entry sits in column 3, so its square makes H_33 non-finite and solve() gives up before
    // factorising.
    jacobian(2, 3) = c.entry;
    Vector residuals = Vector::Ones(6);
    DenseCholeskySolver<6> solver(denseOptions(6));
    solver.buildNormalEquations(jacobian, residuals);
    Vector step(6);
    EXPECT_FALSE(solver.solve(1e4f, step)) << c.name;
    EXPECT_TRUE(step.array().isNaN().all()) << c.name;
  }
  // A Jacobian with the wrong column count cannot be solved by a fixed instance.
  DenseCholeskySolver<6> solver(denseOptions(6));
  // Five columns do not fit six parameters, so the stored system is filled with NaN and the
  // failure surfaces in solve().
  solver.buildNormalEquations(Matrix::Identity(5, 5), Vector::Ones(5));
  Vector step(6);
  EXPECT_FALSE(solver.solve(1.0f, step));
}

}  // namespace
}  // namespace velmar
