/*
 * Builds a chain of grey levels by copying the source into level 0 and then halving each level to
 * get the next. Sizes and pixels are derived separately: sizes come from the original dimensions
 * and the accumulated scale, pixels from the level just above.
 */
#include "engine/tracking/image_pyramid.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/foundation/image/resampling.h"

namespace velmar {

void ImagePyramid::build(const BaseLayer<unsigned char>& source, float scale, int32_t levelCount) {
  if (levelCount < 1) throw std::invalid_argument("image pyramid needs at least one level");
  // Written as a negation so that NaN is rejected too. Both checks precede clear(), so a refused
  // call leaves the existing levels alone.
  if (!(scale > 0.0f && scale <= 1.0f)) {
    throw std::invalid_argument("image pyramid scale must lie in (0, 1]");
  }
  clear();
  width = source.width;
  height = source.height;
  factor = static_cast<int32_t>(1.0f / scale);
  levels = levelCount;

  Image<unsigned char> base(width, height);
  if (source.data != nullptr) {
    for (int32_t y = 0; y < height; ++y) {
      std::memcpy(base.row(y), source.pixelAddress(0, y), static_cast<std::size_t>(width));
    }
  }
  images.push_back(std::move(base));

  float levelScale = 1.0f;
  for (int32_t k = 1; k < levelCount; ++k) {
    // Truncation applies to the original size: 7x5 at one half gives 3x2, 1x1, then an empty 0x0
    // level.
    levelScale *= scale;
    // This reference must not be used after the push_back below, which may move the images.
    const Image<unsigned char>& above = images.back();
    Image<unsigned char> level(static_cast<int32_t>(static_cast<float>(width) * levelScale),
                               static_cast<int32_t>(static_cast<float>(height) * levelScale));
    const int32_t halfWidth = above.width / 2;
    const int32_t halfHeight = above.height / 2;
    if (halfWidth == level.width && halfHeight == level.height) {
      halfsample(level.data, above.data, above.width, above.width * above.height);
    } else if (halfWidth > 0 && halfHeight > 0) {
      // A scale other than one half: the halved level is cut or zero-padded to the size.
      Image<unsigned char> halved(halfWidth, halfHeight);
      // At scale 0.25, 64x48 asks for 16x12 but halves to 32x24, so the top-left 16x12 is kept.
      halfsample(halved.data, above.data, above.width, above.width * above.height);
      const int32_t rows = std::min(halfHeight, level.height);
      const int32_t columns = std::min(halfWidth, level.width);
      for (int32_t y = 0; y < rows; ++y) {
        std::memcpy(level.row(y), halved.row(y), static_cast<std::size_t>(columns));
      }
    }
    images.push_back(std::move(level));
  }
}

void ImagePyramid::clear() { images.clear(); }

void ImagePyramid::addLevel(Image<unsigned char>&& level) { images.push_back(std::move(level)); }

}  // namespace velmar
