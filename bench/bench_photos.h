#pragma once

// Real photographs for the benchmarks, from the shared photo folder (VELMAR_PHOTO_DIR, set by
// bench/CMakeLists.txt). Scaling happens once, outside any timed loop.

#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/resampling.h"

namespace bench {

// A street scene of 741x500 pixels, dense in corners and edges.
inline constexpr const char* kStreetPhoto = VELMAR_PHOTO_DIR "/motorcycle_left.png";

// The photo at `path` scaled to width x height, RGB or grey; empty when it cannot be read.
inline velmar::Layer<unsigned char> scaledPhoto(const char* path, int width, int height,
                                                bool grey) {
  velmar::Layer<unsigned char> original;
  velmar::Layer<unsigned char> scaled;
  if (!velmar::loadImageFile(path, original)) return scaled;
  velmar::resize(original, scaled, width, height);
  if (!grey) return scaled;
  velmar::Layer<unsigned char> greyLayer;
  velmar::convertToGrey(scaled, greyLayer);
  return greyLayer;
}

}  // namespace bench
