/*
 * Checks that the base module reports no tracking, hands out no plugin for a range of kinds, and
 * keeps the attached interface pointer.
 */
#include "sdk/core/platform_tracking_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zentavio::sdk {
namespace {

TEST(PlatformTrackingModuleTest, OffersNoPlatformTracking) {
  PlatformTrackingModule module;
  std::vector<int> answers;
  module.queryAvailability([&](int availability) { answers.push_back(availability); });
  EXPECT_EQ(answers, (std::vector<int>{2}));  // once, before returning
  module.queryAvailability({});               // an empty callback is not called
  EXPECT_EQ(module.getAvailability(), 2);

  for (const int kind : {-1, 0, 1, 2, 1000}) {
    // A fresh empty pointer for each kind, so one kind's result cannot hide another's.
    std::shared_ptr<Plugin> plugin;
    module.getTrackingPlugin(plugin, kind);
    EXPECT_EQ(plugin, nullptr) << kind;
  }

  EXPECT_EQ(module.getTrackingParameters(), nullptr);
  // The address is only stored and compared, never dereferenced, so any object can lend it.
  auto* fakeInterface = reinterpret_cast<universal_sdk::PlatformTrackingInterface*>(&answers);
  module.attachInterface(fakeInterface);
  module.connect();
  // Neither connecting nor disconnecting may detach the interface.
  module.disconnect();
  EXPECT_EQ(module.getTrackingParameters(), fakeInterface);
}

}  // namespace
}  // namespace zentavio::sdk
