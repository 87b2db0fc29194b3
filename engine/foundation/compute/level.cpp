/*
 * Stores a level's image, factor pair and subsampling under string keys and reads them back,
 * removing the keys it recognises from the dictionary on the way.
 */
#include "engine/foundation/compute/level.h"

#include "engine/foundation/serialization/variant_adapters.h"

namespace velmar {

void Level::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["im"].setObject(im, cache);
  dictionary["scaleFactors"] = fromVector2(scaleFactors);
  dictionary["subSampling"].setInt(subSampling);
  dictionary["scaleFactor"].setDouble(
      (static_cast<double>(scaleFactors[0]) + static_cast<double>(scaleFactors[1])) / 2.0);
}

void Level::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  const auto take = [&dictionary](const char* key, auto read) {
    const auto entry = dictionary.find(key);
    if (entry == dictionary.end()) return false;
    read(entry->second);
    dictionary.erase(entry);
    return true;
  };
  take("im", [&](const Variant& value) { value.readObject(im, cache); });
  // Cleared first because the mean reader below tests x for zero; old factors of a reused level
  // would otherwise block it. The pair must also be read before the mean: (0, 4) with mean 1.5
  // ends as (1.5, 1.5), while (2, 3) stays.
  scaleFactors = {0.0f, 0.0f};
  const bool hasFactors = take("scaleFactors", [this](const Variant& value) {
    const TooN::Vector<2, float> factors = deserializeVector2(value);
    scaleFactors = {factors[0], factors[1]};
  });
  const bool hasMean = take("scaleFactor", [this](const Variant& value) {
    if (scaleFactors[0] == 0.0f) {
      const float mean = static_cast<float>(value.asDouble());
      scaleFactors = {mean, mean};
    }
  });
  if (!hasFactors && !hasMean) scaleFactors = {1.0f, 1.0f};
  // Without its key subSampling keeps its previous value, as im does.
  take("subSampling", [this](const Variant& value) { subSampling = value.asInt(); });
}

}  // namespace velmar
