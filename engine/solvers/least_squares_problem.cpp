/*
 * Registers residual blocks over parameter blocks known by their addresses, and keeps a packed
 * copy of the parameter values for a solver to work on. addResidualBlock() checks its input, turns
 * each address into an index through blockIndexByPointer, and lets addParameterBlock() extend the
 * per-block lists for a new address. The lists per residual block grow together, as do those per
 * parameter block, so one index reads across them. Constant marks, update rules and groups are set
 * through the same address lookup. writeBackParameters() finally copies the packed values out to
 * the callers' arrays.
 */
#include "engine/solvers/least_squares_problem.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace velmar {

LeastSquaresProblem::LeastSquaresProblem()
    : scratchBlockPointers(1, nullptr), scratchBlockSizes(1, 0) {}

LeastSquaresProblem::~LeastSquaresProblem() { deleteOwned(); }

bool LeastSquaresProblem::addResidualBlock(CostFunction* costFunction,
                                           const std::vector<float*>& blocks,
                                           const std::vector<int32_t>& sizes) {
  // The checks run before any list changes, so a rejected call leaves the problem as it was.
  if (costFunction == nullptr) return false;
  bool valid = blocks.size() <= kMaxBlocksPerResidual && sizes.size() >= blocks.size() &&
               costFunction->residualSize >= 0;
  for (std::size_t i = 0; valid && i < blocks.size(); ++i) {
    // Only the entries before i are searched: {a, b, a} fails at i = 2.
    if (blocks[i] == nullptr || std::find(blocks.begin(), blocks.begin() + i, blocks[i]) !=
                                    blocks.begin() + i) {
      // A known block may come with size 0 or less, because its first size is used instead.
      valid = false;
    } else if (sizes[i] <= 0 && blockIndexByPointer.find(blocks[i]) < 0) {
      valid = false;
    }
  }
  if (!valid) {
    if (ownsCostFunctions) delete costFunction;
    return false;
  }

  const auto blockCount = static_cast<int32_t>(blocks.size());
  costFunction->parameterBlockCount = blockCount;
  costFunction->parameterBlockSizes.fill(0);

  BlockIndices indices{};
  BlockIndices offsets{};
  BlockStructures structures{};
  for (int32_t i = 0; i < blockCount; ++i) {
    // Existing indices lie below nextBlockIndex, so getting nextBlockIndex back marks a new
    // address. Its block must be added before the offset and record are read below.
    const int32_t index = blockIndexByPointer.insert(blocks[i], nextBlockIndex);
    if (index == nextBlockIndex) {
      addParameterBlock(blocks[i], sizes[i]);
      ++nextBlockIndex;
    }
    indices[i] = index;
    offsets[i] = parameterBlockOffsets[index];
    structures[i] = parameterBlocks[index];
    // The registered size, so evaluate() never writes more derivatives than the Jacobian
    // reserves for a block.
    costFunction->parameterBlockSizes[i] = structures[i]->size;
  }
  // Entry k of these four lists describes the same residual block, so they must be extended
  // together.
  costFunctions.push_back(costFunction);
  residualBlockIndices.push_back(indices);
  residualBlockOffsets.push_back(offsets);
  residualBlockStructures.push_back(structures);
  residualCount += costFunction->residualSize;
  return true;
}

void LeastSquaresProblem::addParameterBlock(float* data, int32_t size) {
  // A deque keeps its elements in place when it grows at the end, so the record pointers stored
  // elsewhere stay valid.
  ParameterStructure* record = &blockStorage_.emplace_back();
  record->data = data;
  record->size = size;
  parameterBlocks.push_back(record);
  // Entry i is the start of block i and the last entry is the total: sizes 3 and 2 give 0, 3, 5.
  if (parameterBlockOffsets.empty()) parameterBlockOffsets.push_back(0);
  parameterBlockOffsets.push_back(parameterBlockOffsets.back() + size);
  parameterCount += size;
  parameterValues.insert(parameterValues.end(), data, data + size);
  blockGroups.push_back(-1);

  auto pending = pendingParameterizations.find(data);
  if (pending != pendingParameterizations.end()) {
    record->parameterization = pending->second;
    // One rule may serve several blocks but is listed once.
    if (std::find(parameterizations.begin(), parameterizations.end(), pending->second) ==
        parameterizations.end()) {
      parameterizations.push_back(pending->second);
    }
    pendingParameterizations.erase(pending);
  }
}

void LeastSquaresProblem::reserve(std::size_t residualBlockCount, std::size_t parameterBlockCount,
                                  std::size_t parameterFloatCount) {
  costFunctions.reserve(residualBlockCount);
  residualBlockIndices.reserve(residualBlockCount);
  residualBlockOffsets.reserve(residualBlockCount);
  residualBlockStructures.reserve(residualBlockCount);
  parameterBlocks.reserve(parameterBlockCount);
  parameterBlockOffsets.reserve(parameterBlockCount + 1);
  parameterValues.reserve(parameterFloatCount);
  blockGroups.reserve(parameterBlockCount);
  blockIndexByPointer.reserve(parameterBlockCount);
}

void LeastSquaresProblem::setParameterBlockConstant(const float* data) {
  const int32_t index = blockIndexByPointer.find(data);
  if (index >= 0) parameterBlocks[index]->constant = true;
}

void LeastSquaresProblem::setParameterization(ParameterUpdateFunction* update, const float* data) {
  if (update == nullptr) return;
  const int32_t index = blockIndexByPointer.find(data);
  if (index >= 0) {
    parameterBlocks[index]->parameterization = update;
    if (std::find(parameterizations.begin(), parameterizations.end(), update) ==
        parameterizations.end()) {
      parameterizations.push_back(update);
    }
    return;
  }
  // This list keeps hold of a rule even when a later one replaces it in the pending map, so it can
  // still be deleted.
  if (std::find(unattachedParameterizations.begin(), unattachedParameterizations.end(), update) ==
      unattachedParameterizations.end()) {
    unattachedParameterizations.push_back(update);
  }
  pendingParameterizations[data] = update;
}

// Leaves dangling pointers in the lists, so the caller must empty them or be the destructor. Cost
// functions are deleted once per entry, so an owned one may be added only once.
void LeastSquaresProblem::deleteOwned() {
  if (ownsCostFunctions) {
    for (CostFunction* costFunction : costFunctions) delete costFunction;
  }
  if (ownsParameterizations) {
    // A rule that was pending and then attached stands in both lists; the set keeps it from being
    // deleted twice.
    std::unordered_set<ParameterUpdateFunction*> deleted;
    for (const auto* list : {&parameterizations, &unattachedParameterizations}) {
      for (ParameterUpdateFunction* update : *list) {
        if (deleted.insert(update).second) delete update;
      }
    }
  }
  blockStorage_.clear();
}

void LeastSquaresProblem::resetStructure() {
  chunks.clear();
  reducedOnlyRows = BlockLayout();
  eliminatedBlockSize = -1;
  reducedBlockSize = -1;
  residualBlockSize = -1;
  maxEliminatedBlockSize = -1;
  maxReducedBlockSize = -1;
  maxReducedBlocksPerResidual = -1;
  eliminatedParameterCount = 0;
}

bool LeastSquaresProblem::setParameterBlockGroup(const float* data, int32_t group) {
  const int32_t index = blockIndexByPointer.find(data);
  // Tested before the group's sign, so a grouped block returns true even for a negative group.
  if (index >= 0 && blockGroups[index] >= 0) return true;
  if (index < 0 || group < 0) return false;
  blockGroups[index] = group;
  const auto slot = static_cast<std::size_t>(group);
  // Skipped groups get empty entries: using group 2 after group 0 leaves group 1 with size 0.
  if (slot >= groupSizes.size()) groupSizes.resize(slot + 1, 0);
  if (slot >= blocksByGroup.size()) blocksByGroup.resize(slot + 1);
  blocksByGroup[slot].push_back(index);
  groupSizes[slot] += parameterBlocks[index]->size;
  return true;
}

void LeastSquaresProblem::clear() {
  // Must come first, since it walks the pointer lists emptied below.
  deleteOwned();
  costFunctions.clear();
  parameterBlocks.clear();
  parameterValues.clear();
  residualBlockIndices.clear();
  residualBlockOffsets.clear();
  parameterBlockOffsets.clear();
  blockIndexByPointer.clear();
  residualBlockStructures.clear();
  parameterizations.clear();
  unattachedParameterizations.clear();
  pendingParameterizations.clear();
  residualCount = 0;
  parameterCount = 0;
  nextBlockIndex = 0;

  blockGroups.clear();
  blocksByGroup.clear();
  groupSizes.clear();
  resetStructure();

  residualGroupCounts.clear();
  residualGroupScaleFactors.clear();
  residualGroupSquaredScales.clear();
  residualGroupLossKinds.clear();
  outlierFlags.clear();
}

void LeastSquaresProblem::writeBackParameters() {
  std::size_t offset = 0;
  for (ParameterStructure* record : parameterBlocks) {
    const auto size = static_cast<std::size_t>(record->size);
    // Stops before reading past the packed values; the remaining blocks keep what they hold.
    if (offset + size > parameterValues.size()) break;
    std::memcpy(record->data, parameterValues.data() + offset, size * sizeof(float));
    offset += size;
  }
}

}  // namespace velmar
