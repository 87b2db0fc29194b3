/*
 * Saves a map summary as a keyed dictionary and reads it back. Writing stores scalars directly and
 * hands the bulk data (thumbnail, points, normals) the cache, which decides whether content is
 * skipped. Reading passes each key with a small callback to takeMember, so a field whose key is
 * absent keeps its value.
 */
#include "engine/map/map_content_info.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// When content is skipped, the target still becomes an array, just an empty one.
void writeVectors(const std::vector<TooN::Vector<3, float>>& vectors, Variant& target,
                  const SerializerCache& cache) {
  std::vector<Variant> elements;
  if (!cache.skipsContent()) {
    elements.reserve(vectors.size());
    for (const auto& vector : vectors) elements.push_back(fromVector3(vector));
  }
  target.setArray(std::move(elements));
  // Set on both paths, so that even an empty array carries the form of its elements, here a zero
  // 3-vector.
  target.setElementPrototype(fromVector3(TooN::Vector<3, float>(TooN::Zeros)));
}

void readVectors(const Variant& source, std::vector<TooN::Vector<3, float>>& vectors) {
  // Reading replaces the old list; without the clear, a second read into the same object would
  // append.
  vectors.clear();
  const std::vector<Variant>& elements = source.asArray();
  vectors.reserve(elements.size());
  for (const Variant& element : elements) vectors.push_back(deserializeVector3(element));
}

}  // namespace

void MapContentInfo::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["mapName"].setString(mapName);
  dictionary["mapVersion"].setInt(mapVersion);
  dictionary["nbOfKeyframes"].setInt(nbOfKeyframes);
  // The counts are written even when content is skipped, so nbOfPoints can be nonzero beside an
  // empty points list.
  dictionary["nbOfPoints"].setInt(nbOfPoints);
  dictionary["nbOfEdges"].setInt(nbOfEdges);
  dictionary["physicalSize"].setDouble(physicalSize);
  dictionary["thumbnail"].setBytes(thumbnail.data(), thumbnail.size(), cache);
  writeVectors(points, dictionary["points"], cache);
  writeVectors(pointNormals, dictionary["pointNormals"], cache);
  dictionary["useUnifiedCoordSystem"].setBool(useUnifiedCoordSystem);
}

void MapContentInfo::deserialize(VariantMap& dictionary, SerializerCache&) {
  const auto integer = [&dictionary](const char* key, int32_t& field) {
    takeMember(dictionary, key, [&field](const Variant& value) { field = value.asInt(); });
  };
  takeMember(dictionary, "mapName", [this](const Variant& value) { value.asString(mapName); });
  integer("mapVersion", mapVersion);
  integer("nbOfKeyframes", nbOfKeyframes);
  integer("nbOfPoints", nbOfPoints);
  integer("nbOfEdges", nbOfEdges);
  takeMember(dictionary, "physicalSize",
             [this](const Variant& value) { physicalSize = value.asDouble(); });
  takeMember(dictionary, "thumbnail",
             [this](const Variant& value) { readOpaqueBytes(value, thumbnail); });
  takeMember(dictionary, "points", [this](const Variant& value) { readVectors(value, points); });
  // Read independently of "points": the normals may be empty while the points are not, so compare
  // the sizes before indexing both lists together.
  takeMember(dictionary, "pointNormals",
             [this](const Variant& value) { readVectors(value, pointNormals); });
  takeMember(dictionary, "useUnifiedCoordSystem",
             [this](const Variant& value) { useUnifiedCoordSystem = value.asBool(); });
}

}  // namespace velmar
