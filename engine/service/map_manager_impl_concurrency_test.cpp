#include "engine/service/map_manager_impl.h"

#include <gtest/gtest.h>

#include "engine/service/map_manager_impl_test_support.h"

namespace velmar {
namespace {

using namespace map_manager_impl_test;

using Flags = std::array<bool, 3>;

// The camera thread and the recognition worker read while commands change the registry.
TEST(MapManagerConcurrency, ReadersRunWhileCommandsChangeTheRegistry) {
  MapManagerImpl manager;
  ASSERT_TRUE(manager.addDataset(1, imageCollection({"a", "b", "c"})).success);
  ASSERT_TRUE(manager.addDataset(2, mapCollection({"m0", "m1"})).success);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const Flags flags = manager.activeKindFlags();
      const auto active = manager.activeDatasets();
      for (const auto& [id, dataset] : active) {
        for (const std::string& name : dataset->targetNames()) {
          const TargetTrackingProperties entry = manager.targetProperties(id, name);
          if (entry.targetName != name) ADD_FAILURE() << "entry under another name";
        }
      }
      if (flags[2]) ADD_FAILURE() << "no map carries an edge model";
      reads.fetch_add(1);
    }
  });
  for (int round = 0; round < 300; ++round) {
    const int id = 1 + round % 2;
    manager.activateDataset(id);
    manager.changeDatasetPropertiesForTarget(id, request("*", round % 3 == 0, round % 4 == 0),
                                             [](bool, bool) {});
    manager.deactivateDataset(id);
  }
  while (reads.load() < 10) std::this_thread::yield();
  stop.store(true);
  reader.join();
}

// The completion runs after the registry's lock is released: it may wait for another thread
// that reads the registry (the extended-tracking stop waits for a recognition pass).
TEST(MapManagerConcurrency, DoneMayWaitForAThreadThatReadsTheRegistry) {
  MapManagerImpl manager;
  ASSERT_TRUE(manager.addDataset(1, imageCollection({"a"})).success);
  ASSERT_TRUE(manager.activateDataset(1).success);
  std::size_t seen = 0;
  const ReturnStatus status =
      manager.changeDatasetPropertiesForTarget(1, request("a", true), [&](bool, bool) {
        std::thread pass([&] {
          seen = manager.activeDatasets().size();
          manager.isTargetExtended(1, "a");
        });
        pass.join();
      });
  EXPECT_TRUE(status.success);
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace velmar
