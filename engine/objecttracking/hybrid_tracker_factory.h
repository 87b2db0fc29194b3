#pragma once

#include "engine/tracking/tracker_factory.h"

namespace velmar {

// Lets the factory make a HybridTracker for a recognised map that carries an edge model.
void installHybridTrackerHook(TrackerFactory& factory);

}  // namespace velmar
