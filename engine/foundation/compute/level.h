#pragma once

#include <array>
#include <cstdint>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// One pyramid level of a key frame or a 2D target model, held by value in
// std::vector<Level>. The pyramid builder and the feature extraction read and fill it on
// the caller's thread. Copies share the pixel buffer of `im`.
struct Level : public Serializable {
  Level() = default;
  Level(const Level&) = default;
  Level& operator=(const Level&) = default;
  ~Level() override = default;

  // "im" (the image's compound), "scaleFactors" (array of 2 D), "subSampling" (I) and, for
  // readers of an older layout, "scaleFactor" (D, the mean of the two factors).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key is optional; a present one is read and erased. The factors start from (0, 0);
  // an x factor still 0 after "scaleFactors" takes "scaleFactor" for both. A level stored with
  // neither key keeps (1, 1): a zero factor would divide by zero wherever levels are weighted.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  Layer<unsigned char> im;  // grey level image, packed rows
  // Level-0 pixels spanned by one pixel of this level, x then y (1, 1 on level 0).
  std::array<float, 2> scaleFactors{1.0f, 1.0f};
  // 1: this level is half an earlier level; other values: two thirds of the previous one.
  // Set by the caller for levels 1 and up; level 0 carries 0 and is not read.
  int32_t subSampling = 0;
};

}  // namespace velmar
