#include "engine/configuration/load_engine_configuration.h"

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "engine/configuration/configuration_test_support.h"

namespace velmar {
namespace {

using configuration_test::countOverrides;
using configuration_test::ErrorLogCapture;
using configuration_test::forEachEngineSet;
using configuration_test::recordWithFlagsOff;

zentavio::sdk::CallStatus load(const std::string& text) {
  std::istringstream document(text);
  return loadEngineConfiguration(document);
}

class LoadEngineConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigurationContainer::resetAll(); }
  void TearDown() override { ConfigurationContainer::resetAll(); }
};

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
