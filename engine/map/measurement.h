#pragma once

#include <TooN/TooN.h>

#include <cstdint>
#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// One observation of a map point in a key frame: the pyramid level and level-0 image position
// of the key point, its descriptor and its orientation. A plain value (copies copy the
// descriptor); a map stores it once per direction of its observation index.
class Measurement : public Serializable {
 public:
  Measurement() = default;
  Measurement(const Measurement&) = default;
  Measurement(Measurement&&) noexcept = default;
  Measurement& operator=(const Measurement&) = default;
  Measurement& operator=(Measurement&&) noexcept = default;
  ~Measurement() override = default;

  // "level" (I), "rootPos" (array of 2 D), "desc" (O, an empty blob when content is skipped),
  // "orientation" (F).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  int32_t level = 0;
  TooN::Vector<2, float> rootPos = TooN::Zeros;  // level-0 pixels
  std::vector<unsigned char> desc;
  float orientation = 0.0f;  // degrees
};

}  // namespace velmar
