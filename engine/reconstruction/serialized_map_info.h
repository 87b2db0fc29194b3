#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// The point input of a plane detection run as the reconstruction service keeps and saves it.
// The three lists run in parallel: entry i describes point i; a parallax of -1.0 marks a point
// that must not be used. Written as seven keys ("mapPoints" an array of three-float arrays, the
// other lists arrays of floats and ints, each recording its element kind also when content is
// skipped); on reading every key is optional, and each key read is erased.
class SerializedMapInfo : public Serializable {
 public:
  std::vector<std::array<float, 3>> mapPoints;
  std::vector<float> maxParallax;
  std::vector<int32_t> nMeasurements;
  int32_t nKeyFrames = 0;
  int32_t nPoints = 0;
  bool mapInitialized = false;
  float medianSceneDepthMean = 0.0f;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

}  // namespace velmar
