#include "engine/tracking/external_pose_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame/debug_point_registry.h"
#include "engine/map/map_guards.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::FakeMapper;
using tracker_manager_test::keyFrameWith;

// The tracker fills its reference entry while other registrations grow the list (which may
// move the entries): the entry is written under the list's lock.
TEST(ExtPoseTrackerConcurrency, ReferenceEntryFilledWhileOtherEntriesAreAdded) {
  MapCollection collection;
  collection.addMap();
  ExtPoseTracker tracker(6, &collection.currentMap(), 3, nullptr);
  for (int round = 0; round < 20; ++round) {
    InternalStats::StatsCollection statistics;
    statistics.frameData.emplace_back();
    std::thread others([&statistics] {
      for (int i = 0; i < 64; ++i) statistics.findOrAddRefInfoEntry("other_" + std::to_string(i));
    });
    tracker.writeStatistics(statistics);
    others.join();
    int index = -1;
    ASSERT_TRUE(statistics.findRefInfoEntry("instant_3", index));
    EXPECT_EQ(statistics.refInfoEntries[static_cast<std::size_t>(index)].idString, "instant_3");
    EXPECT_EQ(statistics.refInfoEntries.size(), 65u);
  }
}

}  // namespace
}  // namespace velmar
