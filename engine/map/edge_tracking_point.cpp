#include "engine/map/edge_tracking_point.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

void EdgeTrackingPoint::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  TrackingPoint::serialize(dictionary, cache);
  dictionary["worldLineDirection"] = fromVector3(worldLineDirection);
  dictionary["score"].setFloat(score);
}

void EdgeTrackingPoint::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  TrackingPoint::deserialize(dictionary, cache);
  takeMember(dictionary, "worldLineDirection",
             [this](const Variant& value) { worldLineDirection = deserializeVector3(value); });
  takeMember(dictionary, "score", [this](const Variant& value) { score = value.asFloat(); });
}

}  // namespace velmar
