#include "engine/solvers/least_squares_problem.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace velmar {

ParameterStructure::~ParameterStructure() = default;

LeastSquaresProblem::LeastSquaresProblem()
    : scratchBlockPointers(1, nullptr), scratchBlockSizes(1, 0) {}

LeastSquaresProblem::~LeastSquaresProblem() { deleteOwned(); }

bool LeastSquaresProblem::addResidualBlock(CostFunction* costFunction,
                                           const std::vector<float*>& blocks,
                                           const std::vector<int32_t>& sizes) {
  if (costFunction == nullptr) return false;
  bool valid = blocks.size() <= kMaxBlocksPerResidual && sizes.size() >= blocks.size() &&
               costFunction->residualSize >= 0;
  for (std::size_t i = 0; valid && i < blocks.size(); ++i) {
    if (blocks[i] == nullptr || std::find(blocks.begin(), blocks.begin() + i, blocks[i]) !=
                                    blocks.begin() + i) {
      valid = false;
    } else if (sizes[i] <= 0 && blockIndexByPointer.count(blocks[i]) == 0) {
      valid = false;
    }
  }
  if (!valid) {
    if (ownsCostFunctions) delete costFunction;
    return false;
  }

  const auto blockCount = static_cast<int32_t>(blocks.size());
  costFunction->parameterBlockCount = blockCount;
  if (&sizes != &costFunction->parameterBlockSizes) {
    costFunction->parameterBlockSizes.assign(sizes.begin(), sizes.end());
  }
  costFunction->parameterBlockSizes.resize(blockCount);
  costFunction->parameterBlockSizes.shrink_to_fit();

  BlockIndices indices{};
  BlockIndices offsets{};
  BlockStructures structures{};
  for (int32_t i = 0; i < blockCount; ++i) {
    int32_t index;
    auto found = blockIndexByPointer.find(blocks[i]);
    if (found == blockIndexByPointer.end()) {
      index = nextBlockIndex;
      blockIndexByPointer.emplace(blocks[i], index);
      addParameterBlock(blocks[i], sizes[i]);
      ++nextBlockIndex;
    } else {
      index = found->second;
    }
    indices[i] = index;
    offsets[i] = parameterBlockOffsets[index];
    structures[i] = parameterBlocks[index];
  }
  // The block's own sizes follow the registered sizes, so evaluate() never writes more
  // derivatives than the Jacobian reserves for a block.
  for (int32_t i = 0; i < blockCount; ++i) {
    costFunction->parameterBlockSizes[i] = structures[i]->size;
  }
  costFunctions.push_back(costFunction);
  residualBlockIndices.push_back(indices);
  residualBlockOffsets.push_back(offsets);
  residualBlockStructures.push_back(structures);
  residualCount += costFunction->residualSize;
  return true;
}

void LeastSquaresProblem::addParameterBlock(float* data, int32_t size) {
  auto* record = new ParameterStructure;
  record->data = data;
  record->size = size;
  parameterBlocks.push_back(record);
  if (parameterBlockOffsets.empty()) parameterBlockOffsets.push_back(0);
  parameterBlockOffsets.push_back(parameterBlockOffsets.back() + size);
  parameterCount += size;
  parameterValues.insert(parameterValues.end(), data, data + size);

  auto pending = pendingParameterizations.find(data);
  if (pending != pendingParameterizations.end()) {
    record->parameterization = pending->second;
    if (std::find(parameterizations.begin(), parameterizations.end(), pending->second) ==
        parameterizations.end()) {
      parameterizations.push_back(pending->second);
    }
    pendingParameterizations.erase(pending);
  }
}

void LeastSquaresProblem::setParameterBlockConstant(const float* data) {
  auto found = blockIndexByPointer.find(data);
  if (found != blockIndexByPointer.end()) parameterBlocks[found->second]->constant = true;
}

void LeastSquaresProblem::setParameterization(ParameterUpdateFunction* update, const float* data) {
  if (update == nullptr) return;
  auto found = blockIndexByPointer.find(data);
  if (found != blockIndexByPointer.end()) {
    parameterBlocks[found->second]->parameterization = update;
    if (std::find(parameterizations.begin(), parameterizations.end(), update) ==
        parameterizations.end()) {
      parameterizations.push_back(update);
    }
    return;
  }
  if (std::find(unattachedParameterizations.begin(), unattachedParameterizations.end(), update) ==
      unattachedParameterizations.end()) {
    unattachedParameterizations.push_back(update);
  }
  pendingParameterizations[data] = update;
}

void LeastSquaresProblem::deleteOwned() {
  if (ownsCostFunctions) {
    for (CostFunction* costFunction : costFunctions) delete costFunction;
  }
  if (ownsParameterizations) {
    std::unordered_set<ParameterUpdateFunction*> deleted;
    for (const auto* list : {&parameterizations, &unattachedParameterizations}) {
      for (ParameterUpdateFunction* update : *list) {
        if (deleted.insert(update).second) delete update;
      }
    }
  }
  for (ParameterStructure* record : parameterBlocks) delete record;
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
  if (blockGroupByPointer.count(data) != 0) return true;
  auto found = blockIndexByPointer.find(data);
  if (found == blockIndexByPointer.end() || group < 0) return false;
  blockGroupByPointer.emplace(data, group);
  blocksByGroup[group].push_back(data);
  const int32_t size = parameterBlocks[found->second]->size;
  if (static_cast<std::size_t>(group) < groupSizes.size()) {
    groupSizes[group] += size;
  } else {
    groupSizes.resize(static_cast<std::size_t>(group) + 1, 0);
    groupSizes[group] = size;
  }
  return true;
}

void LeastSquaresProblem::clear() {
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

  blockGroupByPointer.clear();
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
    if (offset + size > parameterValues.size()) break;
    std::memcpy(record->data, parameterValues.data() + offset, size * sizeof(float));
    offset += size;
  }
}

}  // namespace velmar
