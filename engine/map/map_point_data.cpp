/*
 * Writes the fields of a map point's data under fixed keys and takes them back one by one. Reading
 * starts from whatever the object already holds: a present key overwrites its field and an absent
 * one leaves it alone, so a new object falls back on its defaults. The creation number is not part
 * of the record; an object that is read into keeps its own.
 */
#include "engine/map/map_point_data.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

void MapPointData::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["bad"].setBool(bad);
  dictionary["isFixed"].setBool(isFixed);
  dictionary["isInitialized"].setBool(isInitialized);
  dictionary["worldPos"] = fromVector3(worldPos);
  dictionary["response"].setFloat(response);
  dictionary["sourceLevel"].setInt(sourceLevel);
  dictionary["normal"] = fromVector3(normal);
  dictionary["color"] = fromVector4(color);
  dictionary["scale"].setFloat(scale);
  dictionary["maxParallax"].setFloat(maxParallax);
  // Also written (empty) when content is skipped: a template without the key would make
  // template-driven readers skip the stored descriptor.
  dictionary["descriptor"].setBytes(descriptor.data(), descriptor.size(), cache);
  dictionary["orientation"].setFloat(orientation);
}

void MapPointData::deserialize(VariantMap& dictionary, SerializerCache&) {
  // The inner callback refers to the caller's field, so the value lands directly in the member
  // named at the call.
  const auto flag = [&dictionary](const char* key, bool& field) {
    takeMember(dictionary, key, [&field](const Variant& value) { field = value.asBool(); });
  };
  const auto real = [&dictionary](const char* key, float& field) {
    takeMember(dictionary, key, [&field](const Variant& value) { field = value.asFloat(); });
  };
  // The keys here must match those in serialize exactly; a misspelt one would count as absent and
  // silently leave the field unchanged.
  flag("bad", bad);
  flag("isFixed", isFixed);
  flag("isInitialized", isInitialized);
  takeMember(dictionary, "worldPos",
             [this](const Variant& value) { worldPos = deserializeVector3(value); });
  real("response", response);
  takeMember(dictionary, "sourceLevel",
             [this](const Variant& value) { sourceLevel = value.asInt(); });
  takeMember(dictionary, "normal",
             [this](const Variant& value) { normal = deserializeVector3(value); });
  takeMember(dictionary, "color", [this](const Variant& value) { color = toVector4(value); });
  real("scale", scale);
  real("maxParallax", maxParallax);
  // A value that is not bytes, such as a plain string, leaves the descriptor empty.
  takeMember(dictionary, "descriptor",
             [this](const Variant& value) { readOpaqueBytes(value, descriptor); });
  real("orientation", orientation);
}

}  // namespace velmar
