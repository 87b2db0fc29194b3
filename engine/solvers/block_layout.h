#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmar {

// One reduced parameter block as a layout sees it: its offset in the state vector and size.
struct ReducedBlock {
  int32_t offset = 0;
  int32_t size = 0;

  bool operator==(const ReducedBlock&) const = default;
};

// The Jacobian rows of one eliminated parameter block (a chunk) or of the residual blocks
// that use no eliminated block. Filled by LeastSquaresProblem::prepareSchurOrdering and
// read by the Schur complement solver; a plain value type of flat lists.
struct BlockLayout {
  int32_t rowCount = 0;               // summed residual rows of the layout's residual blocks
  int32_t eliminatedSize = 0;         // size of the eliminated block; -1 for the plain layout
  std::vector<int32_t> residualRows;  // rows of each residual block, in order
  // Every reduced block used by the layout, once, ascending offset.
  std::vector<ReducedBlock> reducedBlocks;
  // Residual block k's own reduced blocks, ascending offset, are
  // residualReduced[residualReducedStart[k] .. residualReducedStart[k + 1]). The start list
  // has one entry more than residualRows (or is empty while there is no residual block).
  std::vector<ReducedBlock> residualReduced;
  std::vector<int32_t> residualReducedStart;

  std::size_t residualBlockCount() const { return residualRows.size(); }

  // Reduced blocks of residual block k; k must be below residualBlockCount() and the start
  // list must be well formed.
  std::span<const ReducedBlock> reducedBlocksOf(std::size_t k) const {
    return {residualReduced.data() + residualReducedStart[k],
            residualReduced.data() + residualReducedStart[k + 1]};
  }
};

}  // namespace velmar
