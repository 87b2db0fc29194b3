#include "engine/configuration/load_engine_configuration.h"

#include <gtest/gtest.h>

#include "engine/configuration/load_engine_configuration_test_support.h"

namespace velmar {
namespace {

using namespace load_engine_configuration_test;

using LoadEngineConfigurationConcurrencyTest = LoadEngineConfigurationTest;

// Loads on one thread while records are built on others: each record sees, key by key, either
// the old or the new value.
TEST_F(LoadEngineConfigurationConcurrencyTest, RecordsBuiltDuringLoadsSeeOldOrNewValues) {
  const std::string documentA =
      R"({"Version": 1, "ImageTrackerConfiguration": {"FINEPOINTS": 100, "COARSEPOINTS": 100}})";
  const std::string documentB = R"({"Version": 1})";
  std::atomic<bool> loading{true};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (loading.load()) {
        const ImageTrackerConfiguration record(false, false);
        if (record.FINEPOINTS != 90 && record.FINEPOINTS != 100) ++unexpected;
        if (record.COARSEPOINTS != 40 && record.COARSEPOINTS != 100) ++unexpected;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(load(i % 2 == 0 ? documentA : documentB).succeeded());
  }
  loading.store(false);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace velmar
