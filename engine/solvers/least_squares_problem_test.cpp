/*
 * Checks the bookkeeping of the problem class without running a minimiser. The tests register
 * small arrays, then compare the public lists, counts and offsets with values worked out by hand.
 * Cost functions and update rules that count their own destruction show who deletes what, and how
 * often. One test also runs the Schur ordering, to see that addresses still lead to the right
 * blocks after renumbering.
 */
#include "engine/solvers/least_squares_problem.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "engine/solvers/solver_test_support.h"

namespace velmar {
namespace {

using testing::LinearCost;

// Allocated with new because a problem deletes its cost functions by default.
CostFunction* linearCost(int rows, int columns) {
  return new LinearCost(Eigen::MatrixXf::Ones(rows, columns), Eigen::VectorXf::Zero(rows));
}

// Counts deletions so ownership can be checked.
struct CountingUpdate : ParameterUpdateFunction {
  // The counter belongs to the test and must outlive the rule, since the destructor writes to it.
  explicit CountingUpdate(int* deletions) : deletions_(deletions) {}
  ~CountingUpdate() override { ++*deletions_; }
  void apply(const float* x, const float* delta, float* xNew) const override {
    // Moves twice as far as plain addition: x = 1 with delta = 0.5 gives 2.
    for (int i = 0; i < size; ++i) xNew[i] = x[i] + 2.0f * delta[i];
  }
  int* deletions_;
};

// A cost with one row and one column that reports its deletion through the test's counter.
struct CountingCost : LinearCost {
  explicit CountingCost(int* deletions)
      : LinearCost(Eigen::MatrixXf::Ones(1, 1), Eigen::VectorXf::Zero(1)), deletions_(deletions) {}
  ~CountingCost() override { ++*deletions_; }
  int* deletions_;
};

TEST(LeastSquaresProblemTest, SharedBlockIsRegisteredOnceWithOffsets) {
  float a[3] = {1, 2, 3};
  float b[2] = {4, 5};
  LeastSquaresProblem problem;
  ASSERT_TRUE(problem.addResidualBlock(linearCost(2, 3), {a}, {3}));
  // Here `b` is new and gets index 1 and offset 3, while `a` is found again as index 0. The 7
  // given for `a` is ignored, so the parameter count is 3 + 2 = 5.
  ASSERT_TRUE(problem.addResidualBlock(linearCost(1, 3), {b, a}, {2, 7}));

  EXPECT_EQ(problem.parameterBlocks.size(), 2u);
  EXPECT_EQ(problem.parameterCount, 5);
  EXPECT_EQ(problem.residualCount, 3);
  EXPECT_EQ(problem.parameterValues, (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(problem.parameterBlockOffsets, (std::vector<int32_t>{0, 3, 5}));
  EXPECT_EQ(problem.residualBlockIndices[0][0], 0);
  EXPECT_EQ(problem.residualBlockIndices[1][0], 1);
  EXPECT_EQ(problem.residualBlockIndices[1][1], 0);
  EXPECT_EQ(problem.residualBlockOffsets[1][0], 3);
  EXPECT_EQ(problem.residualBlockOffsets[1][1], 0);
  EXPECT_EQ(problem.residualBlockStructures[1][1], problem.parameterBlocks[0]);
  // A block keeps the size of its first registration, and the residual block is told so.
  EXPECT_EQ(problem.parameterBlocks[0]->size, 3);
  // The six entries not listed are zero, matching the fill(0) done before the sizes are set.
  EXPECT_EQ(problem.costFunctions[1]->parameterBlockSizes, (std::array<int32_t, 8>{2, 3}));
  EXPECT_EQ(problem.costFunctions[1]->parameterBlockCount, 2);
}

// Each case breaks one rule and gets a fresh problem and counter, so one failure cannot hide
// another.
TEST(LeastSquaresProblemTest, RejectsMalformedResidualBlocks) {
  // Nine separate arrays give nine different addresses, so the first case fails on the number of
  // blocks and not on a repeated one.
  float blocks[9][1] = {};
  std::vector<float*> nine;
  for (auto& block : blocks) nine.push_back(block);
  float x[2] = {};
  struct Case {
    const char* name;
    std::vector<float*> blocks;
    std::vector<int32_t> sizes;
  };
  const Case cases[] = {
      {"nine blocks", nine, std::vector<int32_t>(9, 1)},
      {"short size list", {x, blocks[0]}, {2}},
      {"null block", {nullptr}, {1}},
      {"block listed twice", {x, x}, {2, 2}},
      {"zero size", {x}, {0}},
      {"negative size", {x}, {-3}},
  };
  for (const Case& c : cases) {
    int deletions = 0;
    LeastSquaresProblem problem;
    EXPECT_FALSE(problem.addResidualBlock(new CountingCost(&deletions), c.blocks, c.sizes))
        << c.name;
    // Exactly 1 shows that the cost function was neither leaked nor deleted again later; the
    // problem is still alive at this point.
    EXPECT_EQ(deletions, 1) << c.name << ": the rejected block is released";
    EXPECT_TRUE(problem.costFunctions.empty()) << c.name;
    EXPECT_EQ(problem.parameterCount, 0) << c.name;
    EXPECT_TRUE(problem.parameterBlocks.empty()) << c.name;
  }
  LeastSquaresProblem problem;
  EXPECT_FALSE(problem.addResidualBlock(nullptr, {x}, {2}));
  // Eight blocks are fine.
  nine.pop_back();
  EXPECT_TRUE(problem.addResidualBlock(linearCost(1, 1), nine, std::vector<int32_t>(8, 1)));
}

TEST(LeastSquaresProblemTest, ConstantMarksOnlyRegisteredBlocks) {
  float a[2] = {};
  float b[2] = {};
  LeastSquaresProblem problem;
  // Unlike an update rule, a constant mark for an unknown address is not remembered, so
  // registering `a` afterwards leaves it variable.
  problem.setParameterBlockConstant(a);  // not registered yet: no effect
  problem.addResidualBlock(linearCost(1, 2), {a}, {2});
  EXPECT_FALSE(problem.parameterBlocks[0]->constant);
  problem.addResidualBlock(linearCost(1, 2), {b}, {2});
  problem.setParameterBlockConstant(b);
  EXPECT_TRUE(problem.parameterBlocks[1]->constant);
}

// The inner scope ends the problem's life before the deletions are counted.
TEST(LeastSquaresProblemTest, UpdateRulesAreAttachedAndReleasedOnce) {
  int deletions = 0;
  float a[1] = {};
  float b[1] = {};
  float c[1] = {};
  {
    LeastSquaresProblem problem;
    auto* shared = new CountingUpdate(&deletions);
    auto* replacement = new CountingUpdate(&deletions);
    auto* early = new CountingUpdate(&deletions);
    problem.addResidualBlock(linearCost(1, 1), {a}, {1});
    problem.addResidualBlock(linearCost(1, 1), {b}, {1});
    problem.setParameterization(shared, a);
    // The same object on two blocks: it is listed once, hence the size of 1 below.
    problem.setParameterization(shared, b);
    EXPECT_EQ(problem.parameterizations.size(), 1u);
    // Only `b` changes its rule. `shared` stays in the list, still used by `a`, so the list now
    // holds two.
    problem.setParameterization(replacement, b);
    EXPECT_EQ(problem.parameterBlocks[1]->parameterization, replacement);

    // Given before its block exists: kept and attached when the block is registered.
    problem.setParameterization(early, c);
    problem.addResidualBlock(linearCost(1, 1), {c}, {1});
    EXPECT_EQ(problem.parameterBlocks[2]->parameterization, early);
    // `early` joins this list on attachment and also stays in unattachedParameterizations. That
    // makes four entries for three objects, and the destructor must delete each object once.
    EXPECT_EQ(problem.parameterizations.size(), 3u);
  }
  EXPECT_EQ(deletions, 3);
}

TEST(LeastSquaresProblemTest, ClearKeepsFlagsAndScratchAndHonoursOwnership) {
  int costDeletions = 0;
  int updateDeletions = 0;
  float a[1] = {};
  // This object and `update` live on the stack, so both ownership flags have to be off before they
  // are handed over; deleting them would be undefined behaviour.
  CountingCost kept(&costDeletions);
  LeastSquaresProblem problem;
  problem.ownsCostFunctions = false;
  problem.ownsParameterizations = false;
  CountingUpdate update(&updateDeletions);
  problem.addResidualBlock(&kept, {a}, {1});
  problem.setParameterization(&update, a);
  // Written directly so that clear() has something to reset without an ordering or a solve.
  problem.groupSizes = {1};
  problem.residualGroupCounts = {1};
  problem.outlierFlags = {true};
  problem.eliminatedBlockSize = 3;

  problem.clear();
  EXPECT_EQ(costDeletions, 0);
  EXPECT_EQ(updateDeletions, 0);
  EXPECT_FALSE(problem.ownsCostFunctions);
  EXPECT_FALSE(problem.ownsParameterizations);
  EXPECT_EQ(problem.residualCount, 0);
  EXPECT_EQ(problem.parameterCount, 0);
  EXPECT_EQ(problem.nextBlockIndex, 0);
  EXPECT_TRUE(problem.costFunctions.empty());
  EXPECT_TRUE(problem.blockIndexByPointer.empty());
  EXPECT_TRUE(problem.groupSizes.empty());
  EXPECT_TRUE(problem.residualGroupCounts.empty());
  EXPECT_TRUE(problem.outlierFlags.empty());
  EXPECT_EQ(problem.eliminatedBlockSize, -1);
  EXPECT_EQ(problem.maxReducedBlocksPerResidual, -1);
  EXPECT_EQ(problem.scratchBlockPointers.size(), 1u);
  EXPECT_EQ(problem.scratchBlockSizes.size(), 1u);

  // Reusable after clearing.
  EXPECT_TRUE(problem.addResidualBlock(&kept, {a}, {1}));
  EXPECT_EQ(problem.parameterCount, 1);
}

TEST(LeastSquaresProblemTest, ParameterBlockGroupsKeepTheFirstAssignment) {
  float a[3] = {};
  float b[6] = {};
  float c[1] = {};
  float unknown[1] = {};
  LeastSquaresProblem problem;
  problem.addResidualBlock(linearCost(1, 3), {a}, {3});
  problem.addResidualBlock(linearCost(1, 6), {b}, {6});
  problem.addResidualBlock(linearCost(1, 1), {c}, {1});
  EXPECT_TRUE(problem.setParameterBlockGroup(a, 0));
  EXPECT_TRUE(problem.setParameterBlockGroup(b, 2));
  // Returns true although `a` stays in group 0. A real move would make the sizes 0, 0, 9 instead
  // of 3, 0, 6.
  EXPECT_TRUE(problem.setParameterBlockGroup(a, 2));  // already grouped: no change
  EXPECT_FALSE(problem.setParameterBlockGroup(unknown, 0));
  EXPECT_FALSE(problem.setParameterBlockGroup(c, -1));
  EXPECT_EQ(problem.groupSizes, (std::vector<int32_t>{3, 0, 6}));
  EXPECT_EQ(problem.blockGroups, (std::vector<int32_t>{0, 2, -1}));
  ASSERT_EQ(problem.blocksByGroup.size(), 3u);
  EXPECT_EQ(problem.blocksByGroup[0], (std::vector<int32_t>{problem.blockIndexByPointer.at(a)}));
  // Group 1 was never used; it exists only because group 2 needed a slot.
  EXPECT_TRUE(problem.blocksByGroup[1].empty());
  EXPECT_EQ(problem.blocksByGroup[2], (std::vector<int32_t>{problem.blockIndexByPointer.at(b)}));
}

TEST(LeastSquaresProblemTest, ManyBlocksKeepTheirAddressesThroughGrowthAndReordering) {
  // Enough blocks to grow the address table several times; the ordering then renumbers
  // them (odd blocks are eliminated first), and clear() starts again from nothing.
  std::vector<std::array<float, 3>> blocks(1500);
  const float unknown[3] = {};
  LeastSquaresProblem problem;
  // The second round expects index i for block i again, which holds only if clear() also reset the
  // address table and nextBlockIndex.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(problem.addResidualBlock(linearCost(1, 3), {blocks[i].data()}, {3}));
      // A second residual block over a known block must not register it again.
      if (i % 7 == 0) {
        // Size 0 is accepted only because the block is already known. This also gives some blocks
        // two residual blocks.
        ASSERT_TRUE(problem.addResidualBlock(linearCost(1, 3), {blocks[i].data()}, {0}));
      }
    }
    ASSERT_EQ(problem.parameterBlocks.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_EQ(problem.blockIndexByPointer.at(blocks[i].data()), static_cast<int32_t>(i));
      // Odd blocks go to group 0, the lowest group, and even ones to group 1.
      problem.setParameterBlockGroup(blocks[i].data(), i % 2 == 1 ? 0 : 1);
    }
    problem.prepareSchurOrdering();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // Looked up again because the ordering changes the indices: block 1 no longer has to be at
      // index 1.
      const int32_t index = problem.blockIndexByPointer.at(blocks[i].data());
      ASSERT_EQ(problem.parameterBlocks[index]->data, blocks[i].data());
      EXPECT_EQ(problem.blockGroups[index], i % 2 == 1 ? 0 : 1);
      // The 750 odd blocks must fill indices 0 to 749, and the even ones follow.
      EXPECT_EQ(index < 750, i % 2 == 1);
    }
    // One chunk per eliminated block, even where two residual blocks share it.
    EXPECT_EQ(problem.chunks.size(), 750u);
    EXPECT_EQ(problem.blockIndexByPointer.find(unknown), -1);
    EXPECT_EQ(problem.blockIndexByPointer.find(nullptr), -1);
    EXPECT_THROW(problem.blockIndexByPointer.at(unknown), std::out_of_range);
    problem.clear();
    EXPECT_TRUE(problem.blockIndexByPointer.empty());
  }
}

TEST(LeastSquaresProblemTest, WriteBackUsesRegisteredValues) {
  float a[2] = {1, 2};
  float b[1] = {3};
  LeastSquaresProblem problem;
  problem.addResidualBlock(linearCost(1, 2), {a}, {2});
  problem.addResidualBlock(linearCost(1, 1), {b}, {1});
  a[0] = 100.0f;  // written after registration: not seen
  // `a` fills entries 0 and 1, so entry 2 is the value of `b`.
  problem.parameterValues[2] = 7.0f;
  problem.writeBackParameters();
  // The registered 1 overwrites the 100, since write-back copies from the packed values.
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(a[1], 2.0f);
  EXPECT_EQ(b[0], 7.0f);
}

}  // namespace
}  // namespace velmar
