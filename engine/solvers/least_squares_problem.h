#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "engine/solvers/block_index_table.h"
#include "engine/solvers/block_layout.h"
#include "engine/solvers/cost_function.h"

namespace velmar {

// Registration record of one parameter block (an array of floats in the caller's memory).
// Created and kept by LeastSquaresProblem.
class ParameterStructure {
 public:

  float* data = nullptr;  // the caller's block
  int32_t size = 0;       // floats in the block, from its first registration
  ParameterUpdateFunction* parameterization = nullptr;  // null: plain addition
  bool constant = false;
  int32_t position = 0;     // index in the Schur order (written by the ordering)
  bool eliminated = false;  // eliminated block of some residual block (Schur ordering)
};

// One nonlinear least-squares problem: residual blocks over parameter blocks identified by
// their addresses. Keeps a packed working copy of all parameter values (parameterValues),
// which the minimisers update and finally write back into the caller's blocks; values
// written into a block after registration are not seen by the solve. Owns its parameter
// records and, while the ownership flags are set, its cost functions and update rules.
// Built, solved and read on one thread; not copyable.
class LeastSquaresProblem {
 public:
  static constexpr int kMaxBlocksPerResidual = 8;
  using BlockIndices = std::array<int32_t, kMaxBlocksPerResidual>;
  using BlockStructures = std::array<ParameterStructure*, kMaxBlocksPerResidual>;

  LeastSquaresProblem();
  ~LeastSquaresProblem();
  LeastSquaresProblem(const LeastSquaresProblem&) = delete;
  LeastSquaresProblem& operator=(const LeastSquaresProblem&) = delete;

  // Adds a residual block over `blocks` (sizes[i] is the size of blocks[i] when it is seen
  // for the first time; a known block keeps its first size). The problem takes
  // `costFunction`. Rejected, returning false, when the cost function is null, there are
  // more than eight blocks, `sizes` is shorter than `blocks`, a block address is null or
  // listed twice, a new block's size is not positive or the residual size is negative; a
  // rejected cost function is deleted right away when ownsCostFunctions is set.
  bool addResidualBlock(CostFunction* costFunction, const std::vector<float*>& blocks,
                        const std::vector<int32_t>& sizes);

  // Room for `residualBlockCount` residual blocks and `parameterBlockCount` parameter blocks
  // of `parameterFloatCount` floats together, so that adding up to that many moves no list.
  // A hint: more may still be added.
  void reserve(std::size_t residualBlockCount, std::size_t parameterBlockCount,
               std::size_t parameterFloatCount);

  // Marks a registered block constant; an unknown address is ignored.
  void setParameterBlockConstant(const float* data);

  // Attaches an update rule to a block and takes the object. A rule given for an address
  // not registered yet is kept and attached when a residual block registers that address.
  // A later rule for the same block replaces the earlier one for the solve; both stay
  // owned. Null is ignored.
  void setParameterization(ParameterUpdateFunction* update, const float* data);

  // Puts a registered block into an elimination group (group 0 is eliminated by the Schur
  // complement solver). A block keeps its first group: a later call returns true and
  // changes nothing. Returns false for an address that is not registered and for a
  // negative group.
  bool setParameterBlockGroup(const float* data, int32_t group);

  // Releases what the problem owns and empties it; ownership flags, scratch vectors and
  // reserved capacity stay.
  void clear();

  // Copies every block's values from parameterValues into the block's own storage.
  void writeBackParameters();

  // Reorders blocks, working values and residual blocks for the Schur complement solver
  // and fills the chunk layouts and block sizes. Eliminated blocks are the non-constant
  // blocks of the lowest group that some residual block uses, taken in group order as long
  // as no residual block would touch two of them (a block that would is kept in the reduced
  // system instead); they come first, in group order. Then every other block in group
  // order, then blocks in no group. Residual blocks are sorted by their eliminated block
  // (plain rows last, stable). Starts from parameterValues and may run again on the same
  // problem. Defined in engine/solvers/schur_ordering.cpp.
  void prepareSchurOrdering();

  // --- Registration (read by the minimisers) ---
  std::vector<CostFunction*> costFunctions;
  std::vector<ParameterStructure*> parameterBlocks;  // into the problem's own storage
  std::vector<float> parameterValues;
  std::vector<BlockIndices> residualBlockIndices;
  std::vector<BlockIndices> residualBlockOffsets;
  std::vector<int32_t> parameterBlockOffsets;  // blocks + 1 entries once a block exists
  // One-entry scratch lists for callers that add single-block residual blocks.
  std::vector<float*> scratchBlockPointers;
  std::vector<int32_t> scratchBlockSizes;
  int32_t residualCount = 0;   // Jacobian rows
  int32_t parameterCount = 0;  // length of parameterValues
  BlockIndexTable blockIndexByPointer;
  std::vector<BlockStructures> residualBlockStructures;
  int32_t nextBlockIndex = 0;
  std::vector<ParameterUpdateFunction*> parameterizations;
  std::vector<ParameterUpdateFunction*> unattachedParameterizations;
  // Rules given for addresses not registered yet, attached when the address is added.
  std::map<const float*, ParameterUpdateFunction*> pendingParameterizations;

  // --- Elimination groups (setParameterBlockGroup) ---
  std::vector<int32_t> blockGroups;  // per block index: its group, -1 for none
  // Per group: its blocks' indices in the order they were put there.
  std::vector<std::vector<int32_t>> blocksByGroup;
  std::vector<int32_t> groupSizes;

  // --- Schur structure (written by the Schur ordering) ---
  std::vector<BlockLayout> chunks;  // one per eliminated block, in block order
  BlockLayout reducedOnlyRows;
  int32_t eliminatedBlockSize = -1;
  int32_t reducedBlockSize = -1;
  int32_t residualBlockSize = -1;
  int32_t maxEliminatedBlockSize = -1;
  int32_t maxReducedBlockSize = -1;
  int32_t maxReducedBlocksPerResidual = -1;
  int32_t eliminatedParameterCount = 0;  // summed size of the eliminated blocks (leading)

  // --- Loss groups of the IRLS minimiser (filled by the caller, one entry per group) ---
  std::vector<int32_t> residualGroupCounts;
  std::vector<float> residualGroupScaleFactors;
  std::vector<float> residualGroupSquaredScales;
  std::vector<int32_t> residualGroupLossKinds;
  // One bit per residual block, set when its robust row weight was 0 (IRLS).
  std::vector<bool> outlierFlags;

  bool ownsCostFunctions = true;
  bool ownsParameterizations = true;

 private:
  void addParameterBlock(float* data, int32_t size);
  void deleteOwned();

  std::deque<ParameterStructure> blockStorage_;  // never moves its elements
  void resetStructure();
};

}  // namespace velmar
