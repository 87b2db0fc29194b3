/*
 * Checks that several threads, each with its own LocalSettings over one folder, can insert at the
 * same time without losing each other's keys.
 */
#include "platform/native_metadata_module.h"

#include <gtest/gtest.h>

#include "platform/native_metadata_module_test_support.h"

namespace zentavio::platform {
namespace {

using namespace native_metadata_module_test;

TEST(LocalSettingsConcurrencyTest, ConcurrentWritersLoseNoKey) {
  TemporaryFolder folder;
  constexpr int kThreads = 4;
  constexpr int kKeys = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&folder, t] {
      // Each thread opens its own store instead of sharing one object. The thread number in the
      // key keeps the 80 keys distinct, from 0:0 to 3:19.
      host::LocalSettings store(folder.path());
      for (int k = 0; k < kKeys; ++k) store.insert(std::to_string(t) + ":" + std::to_string(k), true);
    });
  }
  for (std::thread& thread : threads) thread.join();
  host::LocalSettings store(folder.path());
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(store.lookup(std::to_string(t) + ":" + std::to_string(k)), true);
    }
  }
}

}  // namespace
}  // namespace zentavio::platform
