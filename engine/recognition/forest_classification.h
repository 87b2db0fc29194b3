#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/map/random_forest.h"

namespace velmar {

// A random forest over the descriptors of all maps of a map collection, one descriptor set per
// map, and each map's share of it (its point count), with which the collection picks the map
// that best matches a camera's features. Owned by its collection; no lock of its own.
class ForestClassification : public Serializable {
 public:
  static constexpr int32_t kDescriptorWords = 8;  // 256-bit descriptors
  static constexpr int32_t kTrees = 16;
  static constexpr int32_t kRebuildLimit = 1000;

  // "majorForest", "useRandomForest" and "strengthMap" (empty when content is skipped).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  RandomForest majorForest{kDescriptorWords, kTrees, kRebuildLimit};
  bool useRandomForest = false;
  std::vector<int32_t> strengthMap;  // per map: the points it gave to majorForest
};

}  // namespace velmar
