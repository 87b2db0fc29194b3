/*
 * Writes an interest point into a dictionary of variants and reads it back under the same keys.
 * `deserialize` consumes what it reads: each key found is erased from the caller's dictionary, and
 * keys it does not know stay there. Neither direction uses the serializer cache.
 */
#include "engine/foundation/image/interest_point.h"

#include <utility>

#include "engine/foundation/serialization/variant_adapters.h"

namespace velmar {

void InterestPoint::serialize(VariantMap& dictionary, SerializerCache&) const {
  setVector2(dictionary["coordsNormed"], coordsNormed);
  setVector2(dictionary["coordsPixel"], coordsPixel);
  dictionary["level"] = Variant(static_cast<int>(level));
  dictionary["size"] = Variant(size);
  dictionary["angle"] = Variant(angle);
  dictionary["response"] = Variant(response);
  std::vector<Variant> values;
  values.reserve(responses.size());
  for (float value : responses) values.emplace_back(value);
  dictionary["responses"].setArray(std::move(values));
  dictionary["class_id"] = Variant(static_cast<int>(class_id));
}

void InterestPoint::deserialize(VariantMap& dictionary, SerializerCache&) {
  // Reads a present key with `read`, then erases it.
  const auto take = [&dictionary](const char* key, auto read) {
    const auto entry = dictionary.find(key);
    // A missing key is no error; the field keeps the value it had before the call.
    if (entry == dictionary.end()) return;
    read(entry->second);
    // Erasing comes after `read`, which works on a reference into this entry.
    dictionary.erase(entry);
  };
  take("coordsNormed", [this](const Variant& value) {
    const TooN::Vector<2, float> v = deserializeVector2(value);
    coordsNormed = {v[0], v[1]};
  });
  take("coordsPixel", [this](const Variant& value) {
    const TooN::Vector<2, float> v = deserializeVector2(value);
    coordsPixel = {v[0], v[1]};
  });
  take("level", [this](const Variant& value) { level = value.asInt(); });
  take("size", [this](const Variant& value) { size = value.asDouble(); });
  take("angle", [this](const Variant& value) { angle = value.asDouble(); });
  take("response", [this](const Variant& value) { response = value.asDouble(); });
  take("responses", [this](const Variant& value) {
    const std::vector<Variant>& elements = value.asArray();
    // The loop stops at the shorter of the two lengths: surplus stored elements are ignored, and
    // with too few the remaining responses keep their old values.
    for (std::size_t i = 0; i < elements.size() && i < responses.size(); ++i) {
      responses[i] = elements[i].asFloat();
    }
  });
  take("class_id", [this](const Variant& value) { class_id = value.asInt(); });
}

}  // namespace velmar
