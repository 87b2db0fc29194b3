#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/recognition/map_collection.h"
#include "engine/tracking/initializer.h"

namespace velmar {

class DovrelIr3dService;

// (initialisation kind, dataset id, map name, run synchronously, the dataset's map collection)
// -> the initialiser the start-map command hands to the tracker manager; null for a kind that
// nothing builds.
using InitializerCreator = std::function<std::shared_ptr<Initializer>(
    int32_t kind, int32_t datasetId, const std::string& mapName, bool synchronous,
    const std::shared_ptr<MapCollection>& collection)>;

// The one place where engine layers above tracking plug their creators into a new engine
// service: the tracker factory's hooks (SLAM and hybrid trackers, the external-pose mapper),
// the initialiser creator behind the start-map command and the recogniser's map localiser.
// Called by the service's constructor before any frame or command can arrive; a layer that is
// not built yet installs nothing, and what it would create is then refused where it is asked
// for (logged by the tracker factory, a null initialiser, maps not recognised).
void installEngineHooks(DovrelIr3dService& service);

}  // namespace velmar
