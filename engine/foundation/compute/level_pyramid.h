#pragma once

#include <memory>
#include <vector>

#include "engine/foundation/compute/buffer_pool.h"
#include "engine/foundation/compute/level.h"
#include "engine/foundation/image/base_layer.h"

namespace cmp {

// The pixels of one built pyramid level: width x height bytes, rows packed, one channel.
// Entry 0 points at the input image's own pixels (block is null) unless the input's rows are
// not packed, in which case it is a packed copy; every other entry points at its Level
// image's pixels (block is null), or owns a pooled block in the rare case where that image's
// store overlaps the pixels it is made from.
struct LevelBuffer {
  std::shared_ptr<Buffer<unsigned char>> block;  // keeps `data` alive; null for the input's pixels
  const unsigned char* data = nullptr;
  int width = 0;
  int height = 0;
};

// Fills a pyramid of grey levels from an 8-bit image on the calling thread. Level 0 is the
// image (its Level image is assigned a copy only when it holds no pixels); level i >= 1 is
//   two thirds of level i - 1 when its subSampling is not 1,
//   half of level i - 2 when its subSampling is 1 and level i - 1's is 2 (i - 1 > 0),
//   half of level i - 1 otherwise,
// made by the fixed-ratio kernels straight into the Level image (which keeps its pixel store
// while size and type stay, and is overwritten in place as its assign would).
// scaleFactors become (W0 / width_i, H0 / height_i) divided in double precision. Returns one
// entry per level, valid while the input image and the level images' pixels live.
// An empty `levels` yields no entry; an image that is not one-channel, has no pixels for its
// size or more than INT_MAX of them is refused: no entry, levels untouched. Different level vectors
// may be built at the same time; one vector must not be built twice at once.
std::vector<LevelBuffer> buildLevelPyramid(const velmar::BaseLayer<unsigned char>& image,
                                           std::vector<velmar::Level>& levels);

}  // namespace cmp
