/*
 * Converts the point input of plane detection to and from a dictionary of variants. Writing gives
 * each list an element prototype, so an empty or skipped list still tells what it would hold.
 * Reading moves values out key by key, so members whose key is absent keep what they had.
 */
#include "engine/reconstruction/serialized_map_info.h"

#include <utility>

#include "engine/foundation/serialization/vector_converters.h"

namespace velmar {
namespace {

Variant pointVariant(const std::array<float, 3>& p) {
  Variant point;
  point.setArray(std::vector<Variant>{Variant(p[0]), Variant(p[1]), Variant(p[2])});
  point.setElementPrototype(Variant(0.0f));
  return point;
}

// Takes the key's value out of the dictionary; false when it is absent.
bool take(VariantMap& dictionary, const char* key, Variant& value) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return false;
  // The value is moved out before the erase, which invalidates the iterator.
  value = std::move(found->second);
  dictionary.erase(found);
  return true;
}

}  // namespace

void SerializedMapInfo::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  std::vector<Variant> points;
  // When content is skipped the list stays empty, but the key and its prototype are still written
  // below.
  if (!cache.skipsContent()) {
    points.reserve(mapPoints.size());
    for (const std::array<float, 3>& p : mapPoints) points.push_back(pointVariant(p));
  }
  Variant& pointsValue = dictionary["mapPoints"];
  pointsValue.setArray(std::move(points));
  // The prototype is nested: an empty array whose own element prototype is a float, matching what
  // pointVariant builds for a real point.
  Variant prototype;
  prototype.setArray(std::vector<Variant>{});
  prototype.setElementPrototype(Variant(0.0f));
  pointsValue.setElementPrototype(prototype);
  variantFromFloatVector(maxParallax, dictionary["maxParallax"], cache);
  const std::vector<int> measurements(nMeasurements.begin(), nMeasurements.end());
  variantFromIntVector(measurements, dictionary["nMeasurements"], cache);
  dictionary["nKeyFrames"].setInt(nKeyFrames);
  dictionary["nPoints"].setInt(nPoints);
  dictionary["mapInitialized"].setBool(mapInitialized);
  dictionary["medianSceneDepthMean"].setFloat(medianSceneDepthMean);
}

void SerializedMapInfo::deserialize(VariantMap& dictionary, SerializerCache&) {
  Variant value;
  if (take(dictionary, "mapPoints", value)) {
    // Clearing comes before the kind check, so a present value that is not an array yields an
    // empty list instead of keeping the old points.
    mapPoints.clear();
    if (value.isKind(Variant::Kind::Array)) {
      for (const Variant& element : value.asArray()) {
        // Missing coordinates stay 0, so {1, 2} reads as {1, 2, 0}, and values past the third are
        // ignored. An element that is no array still adds a zero point, which keeps later points
        // at their index in the parallel lists.
        std::array<float, 3> p{0.0f, 0.0f, 0.0f};
        if (element.isKind(Variant::Kind::Array)) {
          const std::vector<Variant>& xyz = element.asArray();
          for (std::size_t k = 0; k < 3 && k < xyz.size(); ++k) p[k] = xyz[k].asFloat();
        }
        mapPoints.push_back(p);
      }
    }
  }
  if (take(dictionary, "maxParallax", value)) {
    if (value.isKind(Variant::Kind::Array)) {
      value.toFloatVector(maxParallax);
    } else {
      maxParallax.clear();
    }
  }
  if (take(dictionary, "nMeasurements", value)) {
    // Starts empty, so a value of another kind clears nMeasurements through the assign.
    std::vector<int> measurements;
    if (value.isKind(Variant::Kind::Array)) value.toIntVector(measurements);
    nMeasurements.assign(measurements.begin(), measurements.end());
  }
  if (take(dictionary, "nKeyFrames", value)) nKeyFrames = value.asInt();
  if (take(dictionary, "nPoints", value)) nPoints = value.asInt();
  if (take(dictionary, "mapInitialized", value)) mapInitialized = value.asBool();
  if (take(dictionary, "medianSceneDepthMean", value)) medianSceneDepthMean = value.asFloat();
}

}  // namespace velmar
