#pragma once

#include "engine/tracking/tracker_factory.h"

namespace velmar {

// Lets the factory make a SlamDescriptorTracker from a SlamTrackerRequest: for a recognised map
// without an edge model and after every initialisation that is not an external-pose one.
void installSlamTrackerHook(TrackerFactory& factory);

}  // namespace velmar
