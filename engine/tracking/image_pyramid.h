#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Polymorphic base of the trackers' level chains; holds nothing itself.
template <typename L>
class LayerPyramid {
 public:
  virtual ~LayerPyramid() = default;
};

// A chain of 8-bit grey levels, level 0 a copy of the source and every further level the
// 2x2 average of the one above. The patch tracker keeps one for its target image and one for
// its target mask; an SBImage keeps two. A plain value owned by one thread at a time; copies
// share the level buffers.
class ImagePyramid : public LayerPyramid<Image<unsigned char>> {
 public:
  ImagePyramid() = default;

  // Replaces the levels: level 0 copies the source's width x height first-channel bytes (rows
  // read through the source's stride; zeros when it has no pixels), level k is
  // (int)(width * s) x (int)(height * s) with s = scale^k multiplied up in single precision,
  // filled by halving level k - 1 (scale only sets the sizes). Throws std::invalid_argument
  // for levels < 1 or a scale outside (0, 1].
  void build(const BaseLayer<unsigned char>& source, float scale, int32_t levelCount);
  // Drops every level; the geometry fields keep their values.
  void clear();
  // Appends a level, taking over the image's buffer.
  void addLevel(Image<unsigned char>&& level);

  int32_t width = 0;  // level 0, pixels
  int32_t height = 0;
  int32_t factor = 0;                        // (int)(1 / scale): 2 for halving
  int32_t levels = 0;                        // requested level count
  std::vector<Image<unsigned char>> images;  // level 0 first, packed rows
};

}  // namespace velmar
