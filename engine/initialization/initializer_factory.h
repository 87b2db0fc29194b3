#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/tracking/initializer.h"

namespace velmar {

class MapCollection;

// The initialiser of an initialisation kind, as the start-map command makes it: 2 and 7 the
// instant initialiser (dataset id, map name), 5 the external-pose two-view initialiser and 10
// the two-view initialiser (dataset id, map name, run-synchronously flag), 6 the external-pose
// generic initialiser and 14 the generic initialiser (dataset id, map name, collection). Any
// other kind, and kind 6 or 14 without a collection, gives a null pointer and one ERROR log
// line naming the kind. `collection` is the dataset's map collection, for the kinds that build
// in one.
std::shared_ptr<Initializer> createInitializer(int32_t kind, int32_t datasetId,
                                               const std::string& name, bool runSynchronously,
                                               const std::shared_ptr<MapCollection>& collection);

}  // namespace velmar
