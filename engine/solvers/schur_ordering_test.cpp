/*
 * Checks prepareSchurOrdering in two ways. Shape tests order small problems and compare block
 * sizes, offsets and layouts with values worked out by hand. Solve tests build one scene twice, in
 * separate storage, and run it through the Schur solver and the dense one; the dense result is the
 * reference, so a wrong offset or chunk can show up as a different minimum. Candidates for
 * elimination are put in group 0 before the ordering runs.
 */
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>

#include "engine/solvers/minimizer.h"
#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/schur_complement_solver.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_test_support.h"

namespace velmar {
namespace {

using testing::BundleReprojectionCost;
using testing::BundleScene;
using testing::LeftRotationUpdate;

// The ordering reads residualSize and the block counts but never calls evaluate, so this cost can
// report success without writing a residual or Jacobian. It suits shape tests, not a solve.
struct ShapeOnlyCost : CostFunction {
  explicit ShapeOnlyCost(int rows) { residualSize = rows; }
  bool evaluate(const float* const*, float*, float* const*) const override { return true; }
};

TEST(SchurOrderingTest, BundleShapeGivesBlockSizesAndPlainRowsLast) {
  float poses[2][6] = {};
  float points[3][3] = {};
  LeastSquaresProblem problem;
  // Registered first, so the ordering has to move it behind the six residual blocks that have a
  // point.
  problem.addResidualBlock(new ShapeOnlyCost(2), {poses[0], poses[1]}, {6, 6});  // plain
  for (auto& point : points) {
    for (auto& pose : poses) problem.addResidualBlock(new ShapeOnlyCost(2), {pose, point}, {6, 3});
  }
  // Points go to group 0 in reverse, so the new order differs from the registration order.
  for (int p = 2; p >= 0; --p) EXPECT_TRUE(problem.setParameterBlockGroup(points[p], 0));
  for (auto& pose : poses) EXPECT_TRUE(problem.setParameterBlockGroup(pose, 1));
  problem.prepareSchurOrdering();

  EXPECT_EQ(problem.eliminatedBlockSize, 3);
  EXPECT_EQ(problem.reducedBlockSize, 6);
  EXPECT_EQ(problem.residualBlockSize, 2);
  EXPECT_EQ(problem.maxEliminatedBlockSize, 3);
  EXPECT_EQ(problem.maxReducedBlockSize, 6);
  // The plain block over two poses needs two reduced slots in its row.
  EXPECT_EQ(problem.maxReducedBlocksPerResidual, 2);
  // The points take offsets 0, 3 and 6 and the poses follow at 9 and 15, so the eliminated part
  // has 9 parameters. Each point is seen by two poses with two rows each, which gives a chunk 4
  // rows.
  EXPECT_EQ(problem.eliminatedParameterCount, 9);
  ASSERT_EQ(problem.chunks.size(), 3u);
  for (const BlockLayout& layout : problem.chunks) {
    EXPECT_EQ(layout.rowCount, 4);
    EXPECT_EQ(layout.eliminatedSize, 3);
    EXPECT_EQ(layout.reducedBlocks, (std::vector<ReducedBlock>{{9, 6}, {15, 6}}));
    ASSERT_EQ(layout.residualBlockCount(), 2u);
    // Residual block r lists the entries from start[r] up to start[r + 1]; two blocks with one
    // pose each give 0, 1, 2.
    EXPECT_EQ(layout.residualReducedStart, (std::vector<int32_t>{0, 1, 2}));
  }
  EXPECT_EQ(problem.reducedOnlyRows.eliminatedSize, -1);
  EXPECT_EQ(problem.reducedOnlyRows.rowCount, 2);
  ASSERT_EQ(problem.reducedOnlyRows.residualBlockCount(), 1u);
  const auto plain = problem.reducedOnlyRows.reducedBlocksOf(0);
  EXPECT_EQ(std::vector<ReducedBlock>(plain.begin(), plain.end()),
            (std::vector<ReducedBlock>{{9, 6}, {15, 6}}));
  // The plain residual block went last; chunk 0 is points[2], whose values lead the state.
  EXPECT_EQ(problem.costFunctions.back()->parameterBlockCount, 2);
  EXPECT_EQ(problem.residualBlockStructures.back()[0]->data, poses[0]);
  EXPECT_EQ(problem.parameterBlocks[0]->data, points[2]);
  EXPECT_EQ(problem.blockIndexByPointer.at(points[2]), 0);
  // Residual blocks change places, but the arguments within one do not: the cost still gets the
  // pose first, at offset 9, and the point second, at offset 0.
  EXPECT_EQ(problem.residualBlockOffsets[0][1], 0);
  EXPECT_EQ(problem.residualBlockOffsets[0][0], 9);
}

TEST(SchurOrderingTest, SizesWithoutReducedBlocksAndWithMixedSizes) {
  {
    float a[3] = {};
    float b[3] = {};
    LeastSquaresProblem problem;
    problem.addResidualBlock(new ShapeOnlyCost(2), {a}, {3});
    problem.addResidualBlock(new ShapeOnlyCost(2), {b}, {3});
    problem.setParameterBlockGroup(a, 0);
    problem.setParameterBlockGroup(b, 0);
    problem.prepareSchurOrdering();
    // Both points are eliminated, so no reduced size is recorded and the two values fall back to
    // 3.
    EXPECT_EQ(problem.reducedBlockSize, 3);
    EXPECT_EQ(problem.maxReducedBlockSize, 3);
    EXPECT_EQ(problem.chunks.size(), 2u);
  }
  {
    float point[3] = {};
    float pose[6] = {};
    float intrinsics[4] = {};
    LeastSquaresProblem problem;
    problem.addResidualBlock(new ShapeOnlyCost(2), {point, pose, intrinsics}, {3, 6, 4});
    problem.setParameterBlockGroup(point, 0);
    problem.setParameterBlockGroup(pose, 1);
    problem.setParameterBlockGroup(intrinsics, 2);
    problem.prepareSchurOrdering();
    // The reduced blocks have sizes 6 and 4. Without a common size the fixed value is -1, while
    // the maximum still gives 6; three blocks less the eliminated one leave 2 per residual block.
    EXPECT_EQ(problem.reducedBlockSize, -1);
    EXPECT_EQ(problem.maxReducedBlockSize, 6);
    EXPECT_EQ(problem.maxReducedBlocksPerResidual, 2);
  }
}

// Builds the same scene twice: once solved through the Schur path, once densely.
struct SchurAndDense {
  BundleScene scene;
  // The problems keep pointers into these vectors, so the vectors must not be resized, nor the
  // struct copied, once a problem is built.
  std::vector<std::array<float, 6>> poses[2];
  std::vector<std::array<float, 3>> points[2];
  LeastSquaresProblem problems[2];
  SolverOptions options[2];

  SchurAndDense(int poseCount, int pointCount, unsigned seed)
      : scene(poseCount, pointCount, 0.5, seed) {
    for (int path = 0; path < 2; ++path) {
      poses[path] = scene.poses;
      points[path] = scene.points;
      options[path].linearSolverKind = path == 0 ? 1 : 0;
      options[path].maxIterations = 30;
    }
  }
  template <typename Build>
  void build(Build&& buildOne) {
    for (int path = 0; path < 2; ++path) buildOne(path, problems[path]);
  }
  void addObservations(int path) {
    for (const auto& observation : scene.observations) {
      float* pose = poses[path][observation.pose].data();
      float* point = points[path][observation.point].data();
      problems[path].addResidualBlock(new BundleReprojectionCost(observation.pixel), {pose, point},
                                      {6, 3});
      problems[path].setParameterization(new LeftRotationUpdate, pose);
    }
    // Moving all poses and points together would leave the reprojection errors unchanged. Holding
    // the first pose removes that freedom, so the two results can be compared number by number.
    problems[path].setParameterBlockConstant(poses[path][0].data());
  }
  void solve() {
    for (int path = 0; path < 2; ++path) solveLeastSquares(options[path], problems[path]);
  }
  void expectSameResult(double tolerance) const {
    for (std::size_t c = 0; c < poses[0].size(); ++c) {
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(poses[0][c][i], poses[1][c][i], tolerance);
    }
    for (std::size_t p = 0; p < points[0].size(); ++p) {
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(points[0][p][i], points[1][p][i], tolerance);
    }
    EXPECT_NEAR(options[0].summary.finalCost, options[1].summary.finalCost,
                1e-3 * options[1].summary.finalCost);
  }
};

TEST(SchurOrderingTest, SchurAndDensePathsAgree) {
  SchurAndDense both(4, 30, 8);
  both.build([&](int path, LeastSquaresProblem& problem) {
    both.addObservations(path);
    for (auto& point : both.points[path]) problem.setParameterBlockGroup(point.data(), 0);
    for (auto& pose : both.poses[path]) problem.setParameterBlockGroup(pose.data(), 1);
  });
  both.solve();
  const LinearSolver* schurSolver = both.options[0].minimizer()->linearSolver();
  // The arguments match this scene's residual, point and pose sizes: 2, 3 and 6. The cast gives
  // null if a solver for other sizes was chosen, even when its result would be right.
  EXPECT_NE((dynamic_cast<const SchurComplementSolver<2, 3, 6>*>(schurSolver)), nullptr);
  EXPECT_EQ(both.options[0].summary.gradientMaxNorm, -1.0f);
  EXPECT_LT(both.options[0].summary.finalCost, 0.1f * both.options[0].summary.initialCost);
  both.expectSameResult(2e-3);
}

void expectSameLayout(const BlockLayout& actual, const BlockLayout& expected) {
  EXPECT_EQ(actual.rowCount, expected.rowCount);
  EXPECT_EQ(actual.eliminatedSize, expected.eliminatedSize);
  EXPECT_EQ(actual.residualRows, expected.residualRows);
  EXPECT_EQ(actual.reducedBlocks, expected.reducedBlocks);
  EXPECT_EQ(actual.residualReduced, expected.residualReduced);
  EXPECT_EQ(actual.residualReducedStart, expected.residualReducedStart);
}

TEST(SchurOrderingTest, SolveLeavesTheLayoutsWithTheProblem) {
  // The minimiser hands the layouts to the solver it creates; the problem keeps them.
  SchurAndDense both(4, 30, 8);
  both.build([&](int path, LeastSquaresProblem& problem) {
    both.addObservations(path);
    for (auto& point : both.points[path]) problem.setParameterBlockGroup(point.data(), 0);
    for (auto& pose : both.poses[path]) problem.setParameterBlockGroup(pose.data(), 1);
  });
  both.problems[1].prepareSchurOrdering();  // the reference: ordered, not solved
  solveLeastSquares(both.options[0], both.problems[0]);
  const LeastSquaresProblem& solved = both.problems[0];
  const LeastSquaresProblem& reference = both.problems[1];
  // Each reprojection block holds one point, so no two points share a residual block and all 30
  // can be eliminated.
  ASSERT_EQ(solved.chunks.size(), 30u);
  ASSERT_EQ(solved.chunks.size(), reference.chunks.size());
  for (std::size_t chunk = 0; chunk < solved.chunks.size(); ++chunk) {
    expectSameLayout(solved.chunks[chunk], reference.chunks[chunk]);
  }
  expectSameLayout(solved.reducedOnlyRows, reference.reducedOnlyRows);
}

TEST(SchurOrderingTest, AwkwardStructuresStillMatchTheDensePath) {
  // Residual blocks that tie two points together (so a point of group 0 has no residual
  // block of its own to be eliminated with), constant points in group 0, reduced blocks
  // listed in descending offset order, and the ordering run twice.
  struct Tie : CostFunction {
    Tie() { residualSize = 3; }
    bool evaluate(const float* const* p, float* r, float* const* j) const override {
      for (int i = 0; i < 3; ++i) {
        if (r != nullptr) r[i] = 0.1f * (p[0][i] - p[1][i]);
        for (int b = 0; b < 2; ++b) {
          // The Jacobian comes as one pointer per block and row, and null ones are skipped. For b
          // = 1 and i = 1 the row is j[4], with -0.1 in column 1 and zeros elsewhere.
          if (j != nullptr && j[b * 3 + i] != nullptr) {
            for (int c = 0; c < 3; ++c) j[b * 3 + i][c] = (c == i ? 0.1f : 0.0f) * (b ? -1 : 1);
          }
        }
      }
      return true;
    }
  };
  // Residual over (pose k+1, pose k) in that order: r = 0.01 (t_k+1 - t_k - d).
  struct Baseline : CostFunction {
    Baseline() { residualSize = 3; }
    bool evaluate(const float* const* p, float* r, float* const* j) const override {
      for (int i = 0; i < 3; ++i) {
        if (r != nullptr) r[i] = 0.01f * (p[0][i] - p[1][i] - 0.3f);
        for (int b = 0; b < 2; ++b) {
          if (j != nullptr && j[b * 3 + i] != nullptr) {
            for (int c = 0; c < 6; ++c) j[b * 3 + i][c] = (c == i ? 0.01f : 0.0f) * (b ? -1 : 1);
          }
        }
      }
      return true;
    }
  };
  struct Case {
    const char* name;
    bool constantPointsInGroupZero;
  };
  for (const Case c : {Case{"constant points in group 0", true},
                       Case{"constant points outside the groups", false}}) {
    SCOPED_TRACE(c.name);
    SchurAndDense both(3, 12, 4);
    float anchor[2][3] = {{1, 2, 3}, {1, 2, 3}};
    std::vector<float> results[2];
    both.build([&](int path, LeastSquaresProblem& problem) {
      both.addObservations(path);
      auto& points = both.points[path];
      auto& poses = both.poses[path];
      // Points are tried in index order. Point 3 comes first and claims both ties, so points 4 and
      // 5 are passed over and join the reduced part. Their size 3 beside the poses' 6 leaves no
      // common reduced size.
      problem.addResidualBlock(new Tie, {points[3].data(), points[4].data()}, {3, 3});
      problem.addResidualBlock(new Tie, {points[5].data(), points[3].data()}, {3, 3});
      // Pose 2 lies behind pose 1 in the new order, so this block names the higher offset first
      // and its reduced list has to be sorted.
      problem.addResidualBlock(new Baseline, {poses[2].data(), poses[1].data()}, {6, 6});
      // The anchor is constant, so this tie has one free block: it joins the chunk of point 0 and
      // adds no reduced entry.
      problem.addResidualBlock(new Tie, {anchor[path], points[0].data()}, {3, 3});
      problem.setParameterBlockConstant(points[7].data());
      problem.setParameterBlockConstant(points[1].data());
      problem.setParameterBlockConstant(anchor[path]);
      for (std::size_t p = 0; p < points.size(); ++p) {
        const bool constant = p == 7 || p == 1;
        if (!constant || c.constantPointsInGroupZero) {
          problem.setParameterBlockGroup(points[p].data(), 0);
        }
      }
      problem.setParameterBlockGroup(anchor[path], 0);
      for (auto& pose : poses) problem.setParameterBlockGroup(pose.data(), 1);
    });
    // This run moves the blocks and rewrites the group lists with the new indices but keeps their
    // sequence, so the second run has to choose the same blocks again.
    both.problems[0].prepareSchurOrdering();  // a second ordering run happens in the solve
    both.solve();
    both.expectSameResult(2e-3);
    EXPECT_EQ(anchor[0][0], 1.0f);
    // Compared without a tolerance, because a constant block must come through both orderings and
    // the solve unchanged.
    EXPECT_EQ(both.points[0][7], both.scene.points[7]);
  }
}

}  // namespace
}  // namespace velmar
