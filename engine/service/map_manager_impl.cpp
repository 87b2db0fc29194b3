/*
 * Keeps datasets by id, the subset of them that is active, the tracking properties of their
 * targets and, for extended tracking, a second map collection per id. One recursive mutex guards
 * these tables, because the public methods call each other while holding it. Changes to the active
 * set or to properties made by request end in a recomputation of three atomic flags, which can
 * then be read without the mutex. Where map holds are needed they are taken after the mutex, so a
 * caller already holding a map should not call in here.
 */
#include "engine/service/map_manager_impl.h"

#include <deque>
#include <utility>

#include "engine/map/map_guards.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"

namespace velmar {
namespace {

constexpr const char* kAllTargets = "*";

// Appends copies of the source's maps to the destination, holding each source map's read
// hold while it is copied (a tracker's mapping may be writing it).
void appendMapCopies(MapCollection& destination, const MapCollection& source) {
  // A deque builds each hold in place and never moves the earlier ones as it grows, and it lets
  // them be popped from the back.
  std::deque<MapReader> holds;
  for (std::size_t i = 0; i < static_cast<std::size_t>(source.size()); ++i) {
    holds.emplace_back(source.mapAt(i));
  }
  destination.appendMapsFrom(source);
  while (!holds.empty()) holds.pop_back();  // released in reverse order
}

}  // namespace

// The wildcard counts on either side: "*" matches "poster" and "poster" matches "*". Otherwise the
// names must be equal.
bool MapManagerImpl::namesMatch(const std::string& first, const std::string& second) {
  return first == second || first == kAllTargets || second == kAllTargets;
}

// The id is checked first, so a taken id is reported even when the dataset is null. Adding does
// not activate, hence the flags stay as they are.
ReturnStatus MapManagerImpl::addDataset(int id, const std::shared_ptr<DatasetBase>& dataset) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (datasets_.count(id) != 0) return {false, "Already existing dataset for this id"};
  if (dataset == nullptr || !dataset->isLoaded()) return {false, "Dataset invalid"};
  datasets_[id] = dataset;
  return {true, ""};
}

ReturnStatus MapManagerImpl::activateDataset(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (activeDatasets_.count(id) != 0) return {false, "Already active dataset for id"};
  const auto stored = datasets_.find(id);
  if (stored == datasets_.end() || stored->second == nullptr) {
    return {false, "active collection not valid"};
  }
  // Both tables share one dataset object, so a change made in place through one is seen through
  // the other.
  activeDatasets_[id] = stored->second;
  recomputeKindFlags();
  return {true, ""};
}

// Only the active entry goes; the stored dataset, its properties and its extension remain for a
// later activation.
ReturnStatus MapManagerImpl::deactivateDataset(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (activeDatasets_.erase(id) == 0) return {false, "collection to deactivate was not active"};
  recomputeKindFlags();
  return {true, ""};
}

ReturnStatus MapManagerImpl::destroyDataset(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (datasets_.count(id) == 0) {
    return {false, "collection to destroy was not valid / already deleted"};
  }
  // The result is ignored because a dataset that was never activated may be destroyed too. Callers
  // that still hold a shared pointer keep the dataset object alive.
  deactivateDataset(id);
  datasets_.erase(id);
  properties_.erase(id);
  extensionCollections_.erase(id);
  return {true, ""};
}

void MapManagerImpl::createMapCollection(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto collection = std::make_shared<MapCollection>();
  collection->setCurrentMapIndex(collection->addMap());
  // The active map stays a subset of the stored one: a replaced dataset is deactivated first.
  if (activeDatasets_.count(id) != 0) deactivateDataset(id);
  // Leftovers of a replaced dataset must go before the new one is stored, or a target of the same
  // name would inherit its old settings.
  properties_.erase(id);
  extensionCollections_.erase(id);
  datasets_[id] = std::move(collection);
  TargetTrackingProperties request;
  request.extended = true;
  request.targetName = kAllTargets;
  // The wildcard reaches the new map whatever its name, and the request also creates the extension
  // collection. Activation comes last, so its flag recomputation already sees the extended
  // property.
  changeDatasetPropertiesForTarget(id, request, [](bool, bool) {});
  activateDataset(id);
}

// Returns a copy of the table, so the caller can iterate without the mutex while datasets are
// activated or dropped; the datasets themselves are shared.
std::map<int, std::shared_ptr<DatasetBase>> MapManagerImpl::activeDatasets() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return activeDatasets_;
}

std::shared_ptr<DatasetBase> MapManagerImpl::dataset(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto found = datasets_.find(id);
  return found == datasets_.end() ? nullptr : found->second;
}

// Applies the request to each matching target, so "*" on targets "a" and "b" updates both. The
// result is success once a target matched, even if nothing differed.
ReturnStatus MapManagerImpl::changeDatasetPropertiesForTarget(
    int id, const TargetTrackingProperties& request,
    std::function<void(bool found, bool changed)> done) {
  bool found = false;
  bool changed = false;
  std::string message;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto stored = datasets_.find(id);
    if (stored == datasets_.end()) {
      message = "collection does not exist";
    } else if (request.recognitionKind == 0 && stored->second->size() > 1) {
      message = "if alignment initializer is used mapcollection size has to be 1";
    } else {
      for (const std::string& name : stored->second->targetNames()) {
        if (!namesMatch(request.targetName, name)) continue;
        TargetTrackingProperties& entry = storedProperties(id, name);
        found = true;
        // Only a flip of the extended setting counts as a change; the other fields are overwritten
        // without being reported. A new entry is compared with its default value.
        if (entry.extended != request.extended) changed = true;
        entry.pyramidRequired = request.pyramidRequired;
        entry.extended = request.extended;
        entry.auxiliaryFlag = request.auxiliaryFlag;
        entry.recognitionKind = request.recognitionKind;
        entry.targetName = name;
      }
      if (!found) message = "target in the collection doesn't exist";
    }
    recomputeKindFlags();

    // A match implies the id was found, so the iterator is valid here. Each extended request
    // builds a new collection, replacing an earlier one, while a request that turns extension off
    // leaves the existing one in place.
    if (found && request.extended) {
      const std::shared_ptr<DatasetBase>& dataset = stored->second;
      if (const auto maps = std::dynamic_pointer_cast<MapCollection>(dataset)) {
        auto extension = std::make_shared<MapCollection>();
        extension->clearMaps();
        // These copies are the state that resetExtendedCollection later restores.
        appendMapCopies(*extension, *maps);
        extensionCollections_[id] = std::move(extension);
      } else if (std::dynamic_pointer_cast<ZTC>(dataset) != nullptr ||
                 std::dynamic_pointer_cast<ZTMTClassification>(dataset) != nullptr) {
        auto extension = std::make_shared<MapCollection>();
        extension->clearMaps();
        extension->addMap();
        extensionCollections_[id] = std::move(extension);
      }
    }
  }
  // Called on failure as well, and after this method's own lock is released. When
  // createMapCollection is the caller, its outer lock is still held.
  if (done) done(found, changed);
  done = nullptr;
  return {found, found ? std::string() : message};
}

// Takes no lock, so the caller must hold the mutex. The match is exact, without the wildcard, and
// a missing entry is appended; that may move the others, so a returned reference lasts only until
// the next new name for the id.
TargetTrackingProperties& MapManagerImpl::storedProperties(int id, const std::string& name) {
  std::vector<TargetTrackingProperties>& entries = properties_[id];
  for (TargetTrackingProperties& entry : entries) {
    if (entry.targetName == name) return entry;
  }
  TargetTrackingProperties& added = entries.emplace_back();
  added.targetName = name;
  return added;
}

TargetTrackingProperties MapManagerImpl::targetProperties(int id, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Asking for an unknown target stores a default entry for it, so this query can add to the
  // table.
  return storedProperties(id, name);
}

bool MapManagerImpl::isTargetExtended(int id, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto entries = properties_.find(id);
  if (entries == properties_.end()) return false;
  for (const TargetTrackingProperties& entry : entries->second) {
    // The first matching entry decides. With "a" extended and "b" not, stored in that order,
    // asking for "*" gives true.
    if (namesMatch(entry.targetName, name)) return entry.extended;
  }
  return false;
}

bool MapManagerImpl::isPyramidRequired(int id, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto entries = properties_.find(id);
  if (entries == properties_.end()) return false;
  for (const TargetTrackingProperties& entry : entries->second) {
    if (namesMatch(entry.targetName, name)) return entry.pyramidRequired;
  }
  return false;
}

bool MapManagerImpl::mapHasEdgeModel(int id, const std::string& mapName) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto stored = datasets_.find(id);
  if (stored == datasets_.end()) return false;
  const auto maps = std::dynamic_pointer_cast<MapCollection>(stored->second);
  if (maps == nullptr) return false;
  for (auto map = maps->mapsBegin(); map != maps->mapsEnd(); ++map) {
    // The hold covers both the name and the edge model and is released before the next map. A
    // matching map without a model does not end the search.
    MapReader reader(*map);
    if (namesMatch(map->name(), mapName) && map->edgeModel() != nullptr) return true;
  }
  return false;
}

TargetInfo MapManagerImpl::targetInformation(int id, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto stored = datasets_.find(id);
  if (stored == datasets_.end()) return TargetInfo();
  const auto collection = std::dynamic_pointer_cast<ZTC>(stored->second);
  return collection != nullptr ? collection->getInfo(name) : TargetInfo();
}

ReturnStatus MapManagerImpl::resetExtendedCollection(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto stored = datasets_.find(id);
  if (stored == datasets_.end()) return {false, "collection does not exist"};
  if (properties_.count(id) == 0) return {false, "collection not extended"};
  const auto extension = extensionCollections_.find(id);
  const std::shared_ptr<MapCollection> copies =
      extension == extensionCollections_.end() ? nullptr : extension->second;
  if (const auto maps = std::dynamic_pointer_cast<MapCollection>(stored->second)) {
    if (copies == nullptr) return {false, ""};
    // A map collection is refilled in place, so the active table and other holders of the
    // collection see the restored maps. The copies are only read, which lets the reset be
    // repeated.
    for (auto map = maps->mapsBegin(); map != maps->mapsEnd(); ++map) {
      MapWriter writer(*map);
      writer.clear();
    }
    maps->clearMaps();
    appendMapCopies(*maps, *copies);
    return {true, ""};
  }
  if (copies == nullptr) return {false, ""};
  // For other datasets the extension itself holds what tracking added, so it goes back to a single
  // new map and the dataset is left alone.
  copies->clearMaps();
  copies->addMap();
  return {true, ""};
}

std::shared_ptr<MapCollection> MapManagerImpl::extendedCollection(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto found = extensionCollections_.find(id);
  return found == extensionCollections_.end() ? nullptr : found->second;
}

std::array<bool, 3> MapManagerImpl::activeKindFlags() {
  // The order is extended, pyramid, edge model. Each flag is loaded separately, so a concurrent
  // recomputation may show in some of them and not yet in others.
  return {kindFlags_[0].load(std::memory_order_acquire),
          kindFlags_[1].load(std::memory_order_acquire),
          kindFlags_[2].load(std::memory_order_acquire)};
}

// The caller holds the mutex, and the queries below lock it again. Results gather in locals and
// are stored once at the end, so a reader never sees a flag drop to false midway; with no active
// dataset all three become false.
void MapManagerImpl::recomputeKindFlags() {
  bool extended = false;
  bool pyramid = false;
  bool edgeModel = false;
  for (const auto& [id, dataset] : activeDatasets_) {
    for (const std::string& name : dataset->targetNames()) {
      pyramid = isPyramidRequired(id, name) || pyramid;
      extended = isTargetExtended(id, name) || extended;
      edgeModel = mapHasEdgeModel(id, name) || edgeModel;
    }
  }
  kindFlags_[0].store(extended, std::memory_order_release);
  kindFlags_[1].store(pyramid, std::memory_order_release);
  kindFlags_[2].store(edgeModel, std::memory_order_release);
}

}  // namespace velmar
