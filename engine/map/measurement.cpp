/*
 * Stores one observation under four named keys and reads it back key by key through takeMember.
 * Writer and reader share nothing but the key strings and the kind of value under each, so a
 * change to one has to be matched in the other.
 */
#include "engine/map/measurement.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

void Measurement::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["level"].setInt(level);
  dictionary["rootPos"] = fromVector2(rootPos);
  dictionary["desc"].setBytes(desc.data(), desc.size(), cache);
  dictionary["orientation"].setFloat(orientation);
}

// The cache goes unused: the descriptor is taken as opaque bytes, and the other three values are
// plain numbers.
void Measurement::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeMember(dictionary, "level", [this](const Variant& value) { level = value.asInt(); });
  takeMember(dictionary, "rootPos",
             [this](const Variant& value) { rootPos = deserializeVector2(value); });
  takeMember(dictionary, "desc", [this](const Variant& value) { readOpaqueBytes(value, desc); });
  takeMember(dictionary, "orientation",
             [this](const Variant& value) { orientation = value.asFloat(); });
}

}  // namespace velmar
