/*
 * Exercises registration into one shared statistics collection from several threads at once. Each
 * test starts its writers, joins them all, and only then reads the collection, so the assertions
 * themselves need no locking. Repeated calls with the same id are deliberate: they must neither
 * add a second entry nor extend the lines of the first.
 */
#include "engine/objecttracking/edge_visibility.h"

#include <gtest/gtest.h>

#include "engine/objecttracking/edge_visibility_test_support.h"

namespace velmar {
namespace {

using namespace edge_visibility_test;

using EdgeVisibilityConcurrencyTest = EdgeVisibilityTest;

TEST_F(EdgeVisibilityConcurrencyTest, ConcurrentRegistrationsEachAddOneEntry) {
  InternalStats::StatsCollection stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stats, t] {
      EdgeVisibility visibility(boxModel(false, false, true));
      for (int round = 0; round < 20; ++round) {
        // The offset by t makes threads start on different ids and later meet on the same ones:
        // thread 0 begins at model0, thread 3 at model3. Twenty rounds take each thread through
        // all six ids, so 80 calls must leave six entries.
        visibility.registerStatistics(stats, "model" + std::to_string((t + round) % 6));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(stats.refInfoEntries.size(), 6u);
  for (const InternalStats::RefInfoEntry& entry : stats.refInfoEntries) {
    // One segment per sample; a repeated registration that appended again would give a multiple of
    // this.
    EXPECT_EQ(entry.modelLines.size(), box_->samples.size());
  }
}

// The edge model registers while a patch tracker and an external-pose tracker register
// theirs into the same statistics, as trackers on their own threads do: every target gets
// one entry, filled by its own tracker (the list may move while the others add theirs).
TEST_F(EdgeVisibilityConcurrencyTest, ConcurrentRegistrationsBesideOtherTrackers) {
  using namespace patch_tracker_test;
  const CameraModel_<float> small = pinholeCamera(320, 240, 300.0f);
  const Model2d target = planarModel(targetImage("coffee.png", 180, 120), "coffee");
  PatchTracker patchTracker(kPatchTracker, 5, "coffee_1", 1, 5,
                            ImageTrackerConfiguration(false, false), {});
  InitResult init;
  init.model = target;
  init.pose = lookAtPose(TooN::makeVector(0.0, 0.0, -0.5), TooN::makeVector(0.0, 0.0, 1.0), 0.0);
  patchTracker.start(small, init);
  MapCollection collection;
  collection.addMap();
  ExtPoseTracker externalTracker(6, &collection.currentMap(), 3, nullptr);
  EdgeVisibility visibility(boxModel(false, false, true));

  // A fresh collection each round repeats the contest over first registration ten times, with the
  // same trackers.
  for (int round = 0; round < 10; ++round) {
    InternalStats::StatsCollection stats;
    stats.frameData.emplace_back();  // the frame entry exists before the trackers write
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) patchTracker.writeStatistics(stats);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) externalTracker.writeStatistics(stats);
    });
    for (int t = 0; t < 2; ++t) {
      // t is copied because the loop changes it while the thread runs; both threads share one
      // visibility object.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) visibility.registerStatistics(stats, "box_" + std::to_string(t));
      });
    }
    for (std::thread& thread : threads) thread.join();

    // Twelve calls, four ids: coffee, instant_3, box_0 and box_1.
    ASSERT_EQ(stats.refInfoEntries.size(), 4u);
    // Entry order depends on which thread registers first, so entries are found by id, not
    // position.
    int index = -1;
    ASSERT_TRUE(stats.findRefInfoEntry("coffee", index));
    EXPECT_EQ(stats.refInfoEntries[static_cast<std::size_t>(index)].refInfo2d.points.size(),
              target->points.size());
    ASSERT_TRUE(stats.findRefInfoEntry("instant_3", index));
    EXPECT_EQ(stats.refInfoEntries[static_cast<std::size_t>(index)].refInfo3d.nbOfKeyFrames, 0);
    for (const char* name : {"box_0", "box_1"}) {
      ASSERT_TRUE(stats.findRefInfoEntry(name, index)) << name;
      const InternalStats::RefInfoEntry& entry = stats.refInfoEntries[static_cast<std::size_t>(index)];
      EXPECT_EQ(entry.modelLines.size(), box_->samples.size()) << name;
      EXPECT_EQ(entry.modelMesh, box_->mesh.get()) << name;
    }
  }
}

}  // namespace
}  // namespace velmar
