#pragma once

// The repository's photographs (data/photos) for tests, benchmarks and tools. The build gives
// their folder as VELMAR_PHOTOS_DIR (the velmar_photos target). A photograph that cannot be
// read is reported with its path, so a renamed or missing file names itself in the failure.

#include <filesystem>
#include <string>

#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"

namespace velmar::photos {

// Path of the photograph `name` in the photo folder.
inline std::string photoPath(const std::string& name) {
  // Through a path rather than string concatenation, which GCC 12 misreads as writing past a
  // short string's buffer when the folder's name has certain lengths.
  return (std::filesystem::path(VELMAR_PHOTOS_DIR) / name).string();
}

// Decodes the photograph `name` into `image` (grey when `grey` is set, else as stored). On
// failure `image` is left empty and `error` says which file could not be read.
inline bool loadPhoto(const std::string& name, Layer<unsigned char>& image, bool grey,
                      std::string& error) {
  const std::string path = photoPath(name);
  Layer<unsigned char> decoded;
  if (!loadImageFile(path, decoded) || decoded.width <= 0 || decoded.height <= 0) {
    image = Layer<unsigned char>();
    error = "cannot read photograph " + path;
    return false;
  }
  if (grey) {
    convertToGrey(decoded, image);
  } else {
    image = decoded;
  }
  error.clear();
  return true;
}

}  // namespace velmar::photos
