#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/tracking/initializer.h"

namespace velmar {

class MapCollection;

// The initialiser of an initialisation kind, as the start-map command makes it: 2 and 7 the
// instant initialiser (dataset id, map name), 10 the two-view initialiser (dataset id, map
// name, run-synchronously flag). Any other kind gives a null pointer and one ERROR log line
// naming the kind. `collection` is the dataset's map collection, for the kinds that build
// on one.
std::shared_ptr<Initializer> createInitializer(int32_t kind, int32_t datasetId,
                                               const std::string& name, bool runSynchronously,
                                               const std::shared_ptr<MapCollection>& collection);

}  // namespace velmar
