#pragma once

#include <array>
#include <cstdint>

#include "engine/foundation/image/layer.h"

namespace velmar {

// One pyramid level of a key frame or a 2D target model, held by value in
// std::vector<Level>. The pyramid builder and the feature extraction read and fill it on
// the caller's thread.
struct Level {
  Level() = default;
  Level(const Level&) = default;
  Level& operator=(const Level&) = default;
  virtual ~Level() = default;

  Layer<unsigned char> im;  // grey level image, packed rows
  // Level-0 pixels spanned by one pixel of this level, x then y (1, 1 on level 0).
  std::array<float, 2> scaleFactors{1.0f, 1.0f};
  // 1: this level is half an earlier level; other values: two thirds of the previous one.
  // Set by the caller for levels 1 and up; level 0 carries 0 and is not read.
  int32_t subSampling = 0;
};

}  // namespace velmar
