/*
 * Holds a list of maps together with a forest that tells which map best fits a camera's features.
 * Map positions tie everything together: descriptor set i, strength i and vote i all belong to map
 * i. Training packs each map's descriptors into words, and a query packs its features the same way
 * before voting. Loading restores the forest and the maps first and trains only if several maps
 * arrive without a trained forest.
 */
#include "engine/recognition/map_collection.h"

#include <openssl/evp.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <sstream>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/map/descriptor_words.h"
#include "engine/map/map_guards.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// Packs bytes into descriptor words; bytes that do not fill a word wait in `pending` for the
// next call.
void packWords(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& pending,
               std::vector<uint32_t>& words) {
  // With descriptors of 6 bytes, the first call makes one word and leaves 2 bytes pending; the
  // second completes that word with 2 bytes and makes another from its last 4.
  std::size_t used = 0;
  while (!pending.empty() && used < bytes.size()) {  // completes the word begun before
    pending.push_back(bytes[used++]);
    if (pending.size() == 4) {
      appendDescriptorWords(pending.data(), 4, words);
      pending.clear();
    }
  }
  // If a word is still incomplete here, all input has been used and this call gets zero bytes.
  // Otherwise it takes the whole words and the rest goes to pending.
  used += appendDescriptorWords(bytes.data() + used, bytes.size() - used, words);
  pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
}

// Whether a stored map record carries an edge model with content.
bool holdsEdgeModel(const Variant& record) {
  // Each level is checked for its kind before it is opened, so a record of an unexpected shape
  // counts as having no edge model. So does a reference to an empty compound.
  if (!record.isKind(Variant::Kind::Compound)) return false;
  const VariantMap& members = record.members();
  const auto edgeModel = members.find("edgeModel");
  if (edgeModel == members.end() || !edgeModel->second.isKind(Variant::Kind::Reference)) {
    return false;
  }
  const std::vector<Variant>& content = edgeModel->second.asArray();
  return !content.empty() && content.front().isKind(Variant::Kind::Compound) &&
         !content.front().members().empty();
}

// Whether a stored map record carries what a map is made of: key frames, points or an edge
// model with content.
bool holdsMapContent(const Variant& record) {
  if (!record.isKind(Variant::Kind::Compound)) return false;
  const VariantMap& members = record.members();
  // A key that is present with an empty array does not count as content.
  for (const char* key : {"keyFrames", "points"}) {
    const auto member = members.find(key);
    if (member != members.end() && member->second.isKind(Variant::Kind::Array) &&
        !member->second.asArray().empty()) {
      return true;
    }
  }
  return holdsEdgeModel(record);
}

}  // namespace

// The first map speaks for the whole collection; an empty collection is not loaded.
bool MapCollection::isLoaded() const {
  if (maps_.empty()) return false;
  MapReader reader(maps_.front());
  return reader.isEnabled();
}

int32_t MapCollection::version() const {
  return maps_.empty() ? 0 : maps_.front().mapVersion();
}

void MapCollection::collectTargetInfos(DatasetDescription& description) const {
  description.count = static_cast<int64_t>(maps_.size());
  description.version = version();
  for (const Map& map : maps_) {
    // Not used by name: it keeps the read hold on the map until the end of this turn, while name
    // and thumbnail are copied.
    MapReader reader(map);
    TargetInfo info;
    info.width = -1;
    info.height = -1;
    info.physicalHeight = -1;
    info.name = map.name();
    info.imageData = map.thumbnail();
    description.targets.push_back(std::move(info));
  }
}

std::vector<std::string> MapCollection::targetNames() const {
  std::vector<std::string> names;
  names.reserve(maps_.size());
  for (const Map& map : maps_) {
    MapReader reader(map);
    names.push_back(map.name());
  }
  return names;
}

// Returns the index of the new map, which is always the last one.
int32_t MapCollection::addMap() {
  maps_.emplace_back();
  return static_cast<int32_t>(maps_.size()) - 1;
}

// other must be a different collection, since adding to maps_ would invalidate the loop over it.
void MapCollection::appendMapsFrom(const MapCollection& other) {
  for (const Map& source : other.maps_) {
    maps_.emplace_back();
    maps_.back() = source;
  }
  collectionVersion = other.version();
  // A single map needs no choice, so no forest is built for it. A forest that already holds
  // descriptors is not trained again here.
  if (maps_.size() > 1 && classification.majorForest.descriptors_split.empty()) {
    trainForest();
    classification.useRandomForest = true;
  }
}

// Rebuilds the forest from nothing, with one descriptor set per map in list order. A map without
// points still adds an empty set and a strength of 0, so later positions do not shift.
void MapCollection::trainForest() {
  RandomForest& forest = classification.majorForest;
  forest.resetWithTrees(ForestClassification::kDescriptorWords, ForestClassification::kTrees,
                        ForestClassification::kRebuildLimit);
  std::vector<std::vector<uint32_t>> sets;
  std::vector<int32_t> strengths;
  sets.reserve(maps_.size());
  for (const Map& map : maps_) {
    // The descriptors belong to the map: they are read under its read hold, as a tracker's
    // mapper may rewrite them.
    MapReader reader(map);
    const std::vector<MapPoint> points = map.mapPoints();
    std::vector<uint32_t>& words = sets.emplace_back();
    // Starts anew for each map, so leftover bytes of one map never begin a word of the next. Bytes
    // that do not complete a word at the end are dropped.
    std::vector<unsigned char> pending;
    for (const MapPoint& point : points) packWords(point->descriptor, pending, words);
    // The strength counts points, not words.
    strengths.push_back(static_cast<int32_t>(points.size()));
  }
  classification.strengthMap = std::move(strengths);
  forest.train(sets, -1);
}

int32_t MapCollection::bestMatchingMap(
    const std::vector<std::shared_ptr<FeaturePoint>>& features) const {
  // The answer is already known, so a collection of one map works without a trained forest.
  if (maps_.size() == 1) return 0;
  std::vector<uint32_t> words;
  std::vector<unsigned char> pending;
  for (const auto& feature : features) {
    // Null features are passed over and add no bytes.
    if (feature) packWords(feature->descriptor, pending, words);
  }
  std::vector<int32_t> votes;
  classification.majorForest.vote(words, votes, ForestClassification::kTrees);
  return bestNormalisedVote(votes, classification.strengthMap);
}

// Divides votes by strength so that a large map does not win by size alone: votes 30 and 20 with
// strengths 300 and 100 score 0.1 and 0.2, so map 1 wins.
int32_t MapCollection::bestNormalisedVote(const std::vector<int32_t>& votes,
                                          const std::vector<int32_t>& strengths) {
  int32_t best = 0;
  float bestScore = 0.0f;
  for (std::size_t i = 0; i < votes.size(); ++i) {
    // A map with no strength entry, or with strength 0, scores 0, which also avoids a division by
    // zero.
    const float strength = i < strengths.size() ? static_cast<float>(strengths[i]) : 0.0f;
    const float score = strength > 0.0f ? static_cast<float>(votes[i]) / strength : 0.0f;
    // The first map sets the start value and only a strictly higher score replaces it, so ties go
    // to the earlier map. Without any votes the result is 0.
    if (i == 0 || score > bestScore) {
      best = static_cast<int32_t>(i);
      bestScore = score;
    }
  }
  return best;
}

void MapCollection::updateVersionFromFirstMap() { collectionVersion = version(); }

void MapCollection::setCreationDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Writes into the caller's struct, not into a static one shared between threads.
  localtime_r(&now, &local);
  char text[64];
  // Gives year-month-day, a dash and hours:minutes, in local time. The returned length leaves out
  // the terminator.
  const std::size_t length = std::strftime(text, sizeof(text), "%F - %R", &local);
  creationDate.assign(text, length);
}

void MapCollection::generateCollectionId() {
  // The id is itself part of the serialized record, so it is emptied first; otherwise the new id
  // would depend on the old one. The creation date, version and info list are hashed too, so they
  // must be set before this call.
  collectionId.clear();
  std::ostringstream record;
  BinaryOutputStream output(record);
  output.writeObject(*this);
  const std::string bytes = record.str();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) {
    return;  // the id stays empty: no digest, no identity
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Two hex digits per digest byte: the 16 bytes of MD5 give 32 characters.
  id.reserve(2 * digestLength);
  for (unsigned int i = 0; i < digestLength; ++i) {
    // The high half comes first, so byte 0xA7 becomes "a7".
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  collectionId = std::move(id);
}

// Takes a snapshot with one entry per map, in list order. Later changes to a map do not reach it
// until this is called again.
void MapCollection::rebuildInfoList() {
  infoList.clear();
  infoList.reserve(maps_.size());
  for (const Map& map : maps_) {
    MapReader reader(map);
    infoList.push_back(map.contentInfo());
  }
  allowFastInfoLoading = true;
}

void MapCollection::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["forest"].setObject(classification, cache);
  std::vector<Variant> maps;
  if (!cache.skipsContent()) {
    maps.resize(maps_.size());
    for (std::size_t i = 0; i < maps_.size(); ++i) maps[i].setObject(maps_[i], cache);
  }
  Variant& storedMaps = dictionary["maps"];
  storedMaps.setArray(std::move(maps));
  // Lets a reader see what a map record looks like even when the array is empty.
  storedMaps.setElementPrototype(serialization_detail::makeObjectPrototype<Map>(cache));
  dictionary["collectionId"].setString(collectionId);
  dictionary["creationDate"].setString(creationDate);
  dictionary["collectionVersion"].setInt(collectionVersion);
  variantFromObjectVector(infoList, dictionary["mapCollectionInfo"], cache);
  dictionary["allowFastInfoLoading"].setBool(allowFastInfoLoading);
  // Written as an empty compound to keep the key present; deserialize erases it unread.
  dictionary["majorTree"].setCompound({});
}

// Writes no map, only an empty array with the layout of its elements.
void MapCollection::serializeTemplate(VariantMap& dictionary) const {
  SerializerCache cache;
  cache.setSkipContent(true);
  Variant& storedMaps = dictionary["maps"];
  storedMaps.setArray(std::vector<Variant>{});
  storedMaps.setElementPrototype(serialization_detail::makeObjectPrototype<Map>(cache));
}

void MapCollection::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeMember(dictionary, "forest",
             [&](const Variant& value) { value.readObject(classification, cache); });
  takeMember(dictionary, "maps", [&](const Variant& value) {
    if (!value.isKind(Variant::Kind::Array)) {
      maps_.clear();
      return;
    }
    const std::vector<Variant>& elements = value.asArray();
    // Checked before any map is made: a map costs kilobytes, its empty record a few bytes.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Throws before maps_ is resized, so a bad record leaves the present maps in place, though
      // the forest may already have been read.
      if (!holdsMapContent(elements[i])) {
        throw std::invalid_argument("map collection: stored map " + std::to_string(i) +
                                    " holds neither key frames, points nor an edge model");
      }
    }
    // Cleared for each array read, so the flag speaks of the latest one.
    edgeModelRefused_ = false;
    if (refuseEdgeModels) {
      for (const Variant& element : elements) {
        // One edge model is enough to refuse the whole list: the maps are emptied and the flag
        // records why.
        if (holdsEdgeModel(element)) {
          edgeModelRefused_ = true;
          maps_.clear();
          return;
        }
      }
    }
    while (maps_.size() > elements.size()) maps_.pop_back();
    while (maps_.size() < elements.size()) maps_.emplace_back();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // The list has its final size by now, so no map moves while tasks fill them, and each task
      // writes only its own map. The index is captured by value because the loop goes on changing
      // it.
      addTask([this, &elements, &cache, i] { elements[i].readObject(maps_[i], cache); });
    }
    // The tasks refer to elements and cache, so they have to be finished before this step returns.
    runTasks();
  });
  takeMember(dictionary, "collectionId",
             [this](const Variant& value) { value.asString(collectionId); });
  takeMember(dictionary, "creationDate",
             [this](const Variant& value) { value.asString(creationDate); });
  takeMember(dictionary, "collectionVersion",
             [this](const Variant& value) { collectionVersion = value.asInt(); });
  takeMember(dictionary, "mapCollectionInfo", [&](const Variant& value) {
    // Emptied first, so a value of another kind leaves no stale entries.
    infoList.clear();
    if (value.isKind(Variant::Kind::Array)) value.toObjectVector(infoList, cache);
  });
  takeMember(dictionary, "allowFastInfoLoading",
             [this](const Variant& value) { allowFastInfoLoading = value.asBool(); });
  dictionary.erase("majorTree");
  // Has to follow both the forest and the maps: only then is it known whether a forest came with
  // the data, and training reads the loaded maps.
  if (maps_.size() > 1 && classification.majorForest.descriptors_split.empty()) {
    trainForest();
    classification.useRandomForest = true;
  }
}

}  // namespace velmar
