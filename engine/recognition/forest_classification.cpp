/*
 * Writes a map collection's forest, its use flag and the per-map strengths to a dictionary and
 * reads them back under the same keys.
 */
#include "engine/recognition/forest_classification.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/map/take_member.h"

namespace velmar {

void ForestClassification::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["majorForest"].setObject(majorForest, cache);
  dictionary["useRandomForest"].setBool(useRandomForest);
  std::vector<Variant> strengths;
  // Skipped content leaves an empty array, but the key is still written.
  if (!cache.skipsContent()) strengths.assign(strengthMap.begin(), strengthMap.end());
  Variant& stored = dictionary["strengthMap"];
  stored.setArray(std::move(strengths));
  // Records the element type, which an empty array could not show by itself.
  stored.setElementPrototype(Variant(0));
}

void ForestClassification::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeMember(dictionary, "majorForest",
             [&](const Variant& value) { value.readObject(majorForest, cache); });
  takeMember(dictionary, "useRandomForest",
             [this](const Variant& value) { useRandomForest = value.asBool(); });
  takeMember(dictionary, "strengthMap", [this](const Variant& value) {
    // Starts empty, so a stored value that is not an array clears strengthMap instead of leaving
    // old strengths.
    std::vector<int> strengths;
    if (value.isKind(Variant::Kind::Array)) value.toIntVector(strengths);
    strengthMap.assign(strengths.begin(), strengths.end());
  });
}

}  // namespace velmar
