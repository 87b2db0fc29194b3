// The map's persisted record: its keys, the version rule and what follows a completed read.
#include <cstdio>
#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// Reads an array of records into fresh handles; an element that is not a record means the
// stored map is damaged.
template <class Handle>
void readHandles(const Variant& value, std::vector<Handle>& handles, SerializerCache& cache,
                 const char* key) {
  // Clearing comes before the kind check, so a value that is not an array leaves the list empty
  // instead of keeping the receiver's old handles.
  handles.clear();
  if (!value.isKind(Variant::Kind::Array)) return;
  const std::vector<Variant>& elements = value.asArray();
  handles.reserve(elements.size());
  for (const Variant& element : elements) {
    if (!element.isKind(Variant::Kind::Compound)) {
      throw std::invalid_argument(std::string("map: an element of \"") + key +
                                  "\" is not a record");
    }
    // The record is read into the handle already in the list, so if an element throws, the ones
    // before it remain in the receiver.
    handles.emplace_back();
    element.readObject(handles.back(), cache);
  }
}

// Every observation must name a key frame and a point: a handle left without data (its record
// referred to something else) would be dereferenced by the pruning and scale pass.
void checkObservationsHaveData(const Map::ObservationIndex& observations) {
  // Runs straight after the index is read, because pruneUnobserved() later in deserialize relies
  // on these handles. A key frame with an empty point list passes.
  for (const auto& [keyFrame, points] : observations.directMap) {
    if (keyFrame.data == nullptr) {
      throw std::invalid_argument("map: an observation names no key frame");
    }
    for (const auto& entry : points) {
      if (entry.first.data == nullptr) {
        throw std::invalid_argument("map: an observation names no point");
      }
    }
  }
}

}  // namespace

std::string Map::versionError(int32_t storedVersion) {
  // The fixed text and two numbers of at most eleven characters each fit in 200 bytes. Versions
  // are stored as tenths: 85 is printed as 8.5.
  char text[200];
  std::snprintf(text, sizeof(text),
                "Error reading zto: supplied zto file has version number %.1f, this client "
                "supports zto files only up to version number %.1f",
                static_cast<double>(static_cast<float>(storedVersion) / 10.0f),
                static_cast<double>(kCurrentVersion) / 10.0);
  return text;
}

// Maps (x, y, z) to (-x, z, y), for example (1, 2, 3) to (-1, 3, 2). The determinant is +1, so
// this is a proper rotation and not a mirroring. It is its own inverse: applying it twice gives
// the old coordinates back, which is why deserialize must apply it only once per map.
TooN::SE3<float> Map::unifiedCoordinateTransform() {
  TooN::Matrix<3, 3, float> rotation = TooN::Zeros;
  rotation(0, 0) = -1.0f;
  rotation(1, 2) = 1.0f;
  rotation(2, 1) = 1.0f;
  return TooN::SE3<float>(TooN::SO3<float>(rotation), TooN::makeVector(0.0f, 0.0f, 0.0f));
}

// The key frame count, the enabled state and the revision are not part of the record; deserialize
// sets them itself after a read. One cache goes through all the nested objects.
void Map::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["mapVersion"].setInt(mapVersion_);
  dictionary["covisibilityGraph"].setObject(covisibilityGraph_, cache);
  variantFromObjectVector(keyFrames_, dictionary["keyFrames"], cache);
  dictionary["mapScale"].setObject(mapScale_, cache);
  dictionary["mapName"].setString(mapName_);
  dictionary["mapFramePoints"].setObject(mapFramePoints_, cache);
  variantFromObjectVector(points_, dictionary["points"], cache);
  dictionary["forest"].setObject(forest_, cache);
  dictionary["useRandomForest"].setBool(useRandomForest_);
  dictionary["useUnifiedCoordSystem"].setBool(useUnifiedCoordSystem_);
  dictionary["thumbnail"].setBytes(thumbnail_.data(), thumbnail_.size(), cache);
  dictionary["physicalSize"].setDouble(physicalSize_);
  serializeSharedObject(dictionary["edgeModel"], edgeModel_, cache);
}

void Map::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  // The version has to come first, since it decides whether the rest of the record is read at all.
  takeMember(dictionary, "mapVersion",
             [this](const Variant& value) { mapVersion_ = value.asInt(); });
  // A version equal to kCurrentVersion is still read. For a newer one the message is printed and
  // the function returns without an exception: mapVersion_ then holds the stored number, while the
  // other members, the enabled state and the revision stay as they were.
  if (mapVersion_ > kCurrentVersion) {
    std::printf("%s\n", versionError(mapVersion_).c_str());
    return;
  }

  takeMember(dictionary, "covisibilityGraph",
             [&](const Variant& value) { value.readObject(covisibilityGraph_, cache); });
  takeMember(dictionary, "keyFrames",
             [&](const Variant& value) { readHandles(value, keyFrames_, cache, "keyFrames"); });
  takeMember(dictionary, "mapScale",
             [&](const Variant& value) { value.readObject(mapScale_, cache); });
  takeMember(dictionary, "mapName", [this](const Variant& value) { value.asString(mapName_); });
  takeMember(dictionary, "mapFramePoints",
             [&](const Variant& value) { value.readObject(mapFramePoints_, cache); });
  // Throws std::invalid_argument before the points are read. The members taken so far, such as the
  // key frames and the name, have then already replaced the old ones.
  checkObservationsHaveData(mapFramePoints_);
  takeMember(dictionary, "points",
             [&](const Variant& value) { readHandles(value, points_, cache, "points"); });
  takeMember(dictionary, "forest",
             [&](const Variant& value) { value.readObject(forest_, cache); });
  takeMember(dictionary, "useRandomForest",
             [this](const Variant& value) { useRandomForest_ = value.asBool(); });
  takeMember(dictionary, "useUnifiedCoordSystem",
             [this](const Variant& value) { useUnifiedCoordSystem_ = value.asBool(); });
  takeMember(dictionary, "thumbnail",
             [this](const Variant& value) { readOpaqueBytes(value, thumbnail_); });
  takeMember(dictionary, "physicalSize",
             [this](const Variant& value) { physicalSize_ = value.asDouble(); });
  takeMember(dictionary, "edgeModel", [&](const Variant& value) {
    deserializeSharedObject(value, edgeModel_, cache);
  });

  // Set from the list just read, before pruning, which lowers the count again when it drops key
  // frames without observations.
  keyFrameCount_ = static_cast<int32_t>(keyFrames_.size());
  // Drops what has no observations and computes the scales from the remaining content. It needs
  // the key frames, the points and the index, so it must follow all three reads.
  pruneUnobserved();
  enabled_ = true;
  // A map stored without the flag is still in the old axes and is rotated here, after pruning, so
  // only the content that stays is moved. Setting the flag afterwards makes the next serialize
  // record it; otherwise a later read would rotate the map a second time and undo the change.
  if (!useUnifiedCoordSystem_) {
    transform(unifiedCoordinateTransform());
    useUnifiedCoordSystem_ = true;
  }
  // Read content is new content for whoever compares revisions.
  revision_ = freshRevision(revision_);
}

}  // namespace velmar
