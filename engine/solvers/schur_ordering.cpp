// LeastSquaresProblem::prepareSchurOrdering: the block order, chunk layouts and block sizes
// that the Schur complement solver and the minimisers' block Jacobian rely on.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/solvers/least_squares_problem.h"

namespace velmar {

namespace {

// First value, and whether every value equals it.
struct UniformSize {
  int32_t value = -1;
  bool seen = false;
  bool uniform = true;
  int32_t largest = 0;

  void add(int32_t size) {
    if (!seen) {
      value = size;
      seen = true;
    } else if (size != value) {
      uniform = false;
    }
    largest = std::max(largest, size);
  }
  int32_t common() const { return seen && uniform ? value : -1; }
};

}  // namespace

void LeastSquaresProblem::prepareSchurOrdering() {
  const auto blockCount = static_cast<int32_t>(parameterBlocks.size());
  const std::size_t residualBlockCount = costFunctions.size();

  // Residual blocks of every block (old indices), to keep eliminated blocks apart: block b
  // has residualList[residualStart[b] .. residualStart[b + 1]), ascending.
  std::vector<std::size_t> residualStart(static_cast<std::size_t>(blockCount) + 1, 0);
  for (std::size_t k = 0; k < residualBlockCount; ++k) {
    for (int32_t i = 0; i < costFunctions[k]->parameterBlockCount; ++i) {
      ++residualStart[residualBlockIndices[k][i] + 1];
    }
  }
  for (int32_t b = 0; b < blockCount; ++b) residualStart[b + 1] += residualStart[b];
  std::vector<std::size_t> residualList(residualStart.back());
  {
    std::vector<std::size_t> next(residualStart.begin(), residualStart.end() - 1);
    for (std::size_t k = 0; k < residualBlockCount; ++k) {
      for (int32_t i = 0; i < costFunctions[k]->parameterBlockCount; ++i) {
        residualList[next[residualBlockIndices[k][i]]++] = k;
      }
    }
  }

  // Eliminated blocks: non-constant blocks of the lowest group with residual blocks, in
  // group order, none sharing a residual block with an earlier one.
  std::vector<bool> placed(blockCount, false);
  std::vector<bool> residualTaken(residualBlockCount, false);
  std::vector<int32_t> newOrder;  // old indices in the new order
  newOrder.reserve(blockCount);
  const auto lowestGroup = std::find_if(blocksByGroup.begin(), blocksByGroup.end(),
                                        [](const std::vector<int32_t>& g) { return !g.empty(); });
  if (lowestGroup != blocksByGroup.end()) {
    for (const int32_t index : *lowestGroup) {
      const auto residualsBegin = residualList.begin() + residualStart[index];
      const auto residualsEnd = residualList.begin() + residualStart[index + 1];
      if (placed[index] || parameterBlocks[index]->constant || residualsBegin == residualsEnd) {
        continue;
      }
      if (std::any_of(residualsBegin, residualsEnd,
                      [&](std::size_t k) { return residualTaken[k]; })) {
        continue;
      }
      for (auto k = residualsBegin; k != residualsEnd; ++k) residualTaken[*k] = true;
      placed[index] = true;
      newOrder.push_back(index);
    }
  }
  const auto eliminatedCount = static_cast<int32_t>(newOrder.size());
  // Then every other block: grouped ones in group order, then those in no group.
  for (const std::vector<int32_t>& group : blocksByGroup) {
    for (const int32_t index : group) {
      if (placed[index]) continue;
      placed[index] = true;
      newOrder.push_back(index);
    }
  }
  for (int32_t index = 0; index < blockCount; ++index) {
    if (!placed[index]) newOrder.push_back(index);
  }

  // New indices, offsets and working values (from the registered values).
  std::vector<int32_t> newIndexOf(blockCount);
  std::vector<ParameterStructure*> newBlocks(blockCount);
  std::vector<int32_t> newGroups(blockCount);
  std::vector<int32_t> newOffsets(static_cast<std::size_t>(blockCount) + 1, 0);
  std::vector<float> newValues;
  newValues.reserve(parameterValues.size());
  for (int32_t position = 0; position < blockCount; ++position) {
    const int32_t old = newOrder[position];
    ParameterStructure* block = parameterBlocks[old];
    newIndexOf[old] = position;
    newBlocks[position] = block;
    newGroups[position] = blockGroups[old];
    block->position = position;
    block->eliminated = position < eliminatedCount;
    newOffsets[position + 1] = newOffsets[position] + block->size;
    const float* values = parameterValues.data() + parameterBlockOffsets[old];
    newValues.insert(newValues.end(), values, values + block->size);
  }

  // Chunk of every residual block: its eliminated block, or the plain rows (-1).
  std::vector<int32_t> chunkOf(residualBlockCount, -1);
  std::vector<std::size_t> chunkCounts(static_cast<std::size_t>(eliminatedCount) + 1, 0);
  // Per chunk: the reduced entries its residual blocks list, so each layout's lists are
  // sized once.
  std::vector<std::size_t> chunkReducedCounts(chunkCounts.size(), 0);
  for (std::size_t k = 0; k < residualBlockCount; ++k) {
    int32_t chunk = eliminatedCount;
    std::size_t reduced = 0;
    for (int32_t i = 0; i < costFunctions[k]->parameterBlockCount; ++i) {
      const int32_t index = newIndexOf[residualBlockIndices[k][i]];
      if (newBlocks[index]->constant) continue;
      chunk = std::min(chunk, index);
      if (index >= eliminatedCount) ++reduced;
    }
    chunkOf[k] = chunk;
    ++chunkCounts[chunk];
    chunkReducedCounts[chunk] += reduced;
  }
  std::vector<std::size_t> nextSlot(chunkCounts.size(), 0);
  for (std::size_t chunk = 1; chunk < chunkCounts.size(); ++chunk) {
    nextSlot[chunk] = nextSlot[chunk - 1] + chunkCounts[chunk - 1];
  }

  resetStructure();
  std::vector<CostFunction*> sortedCosts(residualBlockCount);
  std::vector<BlockIndices> sortedIndices(residualBlockCount);
  std::vector<BlockIndices> sortedOffsets(residualBlockCount);
  std::vector<BlockStructures> sortedStructures(residualBlockCount);
  UniformSize eliminatedSizes;
  UniformSize reducedSizes;
  UniformSize residualSizes;
  int32_t mostBlocks = 0;
  int32_t mostReduced = 0;
  std::vector<std::size_t> order(residualBlockCount);
  for (std::size_t k = 0; k < residualBlockCount; ++k) order[nextSlot[chunkOf[k]]++] = k;

  // The slots run chunk by chunk in ascending chunk, the plain rows last, so each layout is
  // appended once and filled in one run.
  chunks.resize(static_cast<std::size_t>(eliminatedCount));
  BlockLayout* current = nullptr;
  int32_t currentChunk = -1;
  const auto finishLayout = [](BlockLayout* layout) {
    if (layout == nullptr) return;
    std::sort(layout->reducedBlocks.begin(), layout->reducedBlocks.end(),
              [](const ReducedBlock& a, const ReducedBlock& b) { return a.offset < b.offset; });
    layout->reducedBlocks.erase(
        std::unique(layout->reducedBlocks.begin(), layout->reducedBlocks.end(),
                    [](const ReducedBlock& a, const ReducedBlock& b) { return a.offset == b.offset; }),
        layout->reducedBlocks.end());
  };
  for (std::size_t slot = 0; slot < residualBlockCount; ++slot) {
    const std::size_t k = order[slot];
    CostFunction* costFunction = costFunctions[k];
    const int32_t chunk = chunkOf[k];
    const bool hasEliminated = chunk < eliminatedCount;
    if (chunk != currentChunk) {
      finishLayout(current);
      currentChunk = chunk;
      current = hasEliminated ? &chunks[static_cast<std::size_t>(chunk)] : &reducedOnlyRows;
      current->residualRows.reserve(chunkCounts[chunk]);
      current->residualReducedStart.reserve(chunkCounts[chunk] + 1);
      current->residualReduced.reserve(chunkReducedCounts[chunk]);
      current->reducedBlocks.reserve(chunkReducedCounts[chunk]);
      current->residualReducedStart.push_back(0);
    }
    BlockLayout& layout = *current;
    layout.rowCount += costFunction->residualSize;
    layout.residualRows.push_back(costFunction->residualSize);
    if (hasEliminated) {
      layout.eliminatedSize = newBlocks[chunk]->size;
      eliminatedSizes.add(newBlocks[chunk]->size);
    } else {
      layout.eliminatedSize = -1;
    }

    const std::size_t reducedBegin = layout.residualReduced.size();
    for (int32_t i = 0; i < costFunction->parameterBlockCount; ++i) {
      const int32_t index = newIndexOf[residualBlockIndices[k][i]];
      ParameterStructure* block = newBlocks[index];
      sortedIndices[slot][i] = index;
      sortedOffsets[slot][i] = newOffsets[index];
      sortedStructures[slot][i] = block;
      if (index < eliminatedCount || block->constant) continue;
      // Kept in ascending offset (a residual block lists a block once, at most eight).
      const ReducedBlock reduced{newOffsets[index], block->size};
      auto at = layout.residualReduced.end();
      while (at != layout.residualReduced.begin() + static_cast<std::ptrdiff_t>(reducedBegin) &&
             (at - 1)->offset > reduced.offset) {
        --at;
      }
      layout.residualReduced.insert(at, reduced);
      layout.reducedBlocks.push_back(reduced);
      reducedSizes.add(block->size);
    }
    const auto reducedCount = static_cast<int32_t>(layout.residualReduced.size() - reducedBegin);
    layout.residualReducedStart.push_back(static_cast<int32_t>(layout.residualReduced.size()));
    mostReduced = std::max(mostReduced, reducedCount);
    sortedCosts[slot] = costFunction;
    residualSizes.add(costFunction->residualSize);
    mostBlocks = std::max(mostBlocks, costFunction->parameterBlockCount);
  }
  finishLayout(current);

  eliminatedBlockSize = eliminatedSizes.common();
  reducedBlockSize = reducedSizes.seen ? reducedSizes.common() : 3;
  residualBlockSize = residualSizes.common();
  maxEliminatedBlockSize = std::max(eliminatedSizes.largest, 1);
  maxReducedBlockSize = reducedSizes.seen ? std::max(reducedSizes.largest, 1) : 3;
  // Room for every reduced block of a row, also in plain rows where no block is eliminated.
  maxReducedBlocksPerResidual = std::max({mostReduced, mostBlocks - 1, 0});
  eliminatedParameterCount = newOffsets[eliminatedCount];

  parameterBlocks = std::move(newBlocks);
  parameterBlockOffsets = std::move(newOffsets);
  parameterValues = std::move(newValues);
  blockIndexByPointer.remap(newIndexOf);
  blockGroups = std::move(newGroups);
  for (std::vector<int32_t>& group : blocksByGroup) {
    for (int32_t& index : group) index = newIndexOf[index];
  }
  costFunctions = std::move(sortedCosts);
  residualBlockIndices = std::move(sortedIndices);
  residualBlockOffsets = std::move(sortedOffsets);
  residualBlockStructures = std::move(sortedStructures);
}

}  // namespace velmar
