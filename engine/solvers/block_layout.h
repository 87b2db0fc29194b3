#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace velmar {

// The Jacobian rows of one eliminated parameter block (a chunk) or of the residual blocks
// that use no eliminated block. Filled by LeastSquaresProblem::prepareSchurOrdering and
// read by the Schur complement solver; a plain value type.
struct BlockLayout {
  int32_t rowCount = 0;               // summed residual rows of the layout's residual blocks
  int32_t eliminatedSize = 0;         // size of the eliminated block; -1 for the plain layout
  std::vector<int32_t> residualRows;  // rows of each residual block, in order
  // Offset in the state vector -> size, for every reduced block used by the layout.
  std::map<int32_t, int32_t> reducedBlocks;
  // Per residual block of the layout: its own reduced blocks, offset -> size.
  std::vector<std::map<int32_t, int32_t>> residualReducedBlocks;
};

}  // namespace velmar
