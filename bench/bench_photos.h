#pragma once

// Real photographs for the benchmarks, from the repository's photo folder (VELMAR_PHOTOS_DIR).
// Scaling happens once, outside any timed loop. A photograph that cannot be read ends the run
// with its path: a benchmark must not time a stand-in image in its place.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/resampling.h"

namespace bench {

// A street scene of 741x500 pixels, dense in corners and edges.
inline constexpr const char* kStreetPhoto = "motorcycle_left.png";

// The photograph `name`, grey or as stored.
inline velmar::Layer<unsigned char> photo(const std::string& name, bool grey) {
  velmar::Layer<unsigned char> image;
  std::string error;
  if (!velmar::photos::loadPhoto(name, image, grey, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(EXIT_FAILURE);
  }
  return image;
}

// The photograph `name` scaled to width x height, RGB or grey.
inline velmar::Layer<unsigned char> scaledPhoto(const std::string& name, int width, int height,
                                                bool grey) {
  const velmar::Layer<unsigned char> original = photo(name, false);
  velmar::Layer<unsigned char> scaled;
  velmar::resize(original, scaled, width, height);
  if (!grey) return scaled;
  velmar::Layer<unsigned char> greyLayer;
  velmar::convertToGrey(scaled, greyLayer);
  return greyLayer;
}

}  // namespace bench
