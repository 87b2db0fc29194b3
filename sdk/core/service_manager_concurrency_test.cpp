/*
 * Runs registration, removal and enabling on the test's thread while a second thread keeps making
 * the per-frame passes; reaching the end without a hang or crash is most of what is checked.
 */
#include "sdk/core/service_manager.h"

#include <gtest/gtest.h>

#include "sdk/core/service_manager_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace service_manager_test;

TEST(ServiceManagerConcurrency, RegistrationAgainstPerFramePassesOnAnotherThread) {
  ServiceLog log;
  TestServiceWorker worker{{"a", "b", "c"}};
  ServiceManager manager(&worker);
  manager.enableAllServices();
  std::atomic<bool> done{false};
  std::thread renderLoop([&] {
    while (!done.load()) {
      manager.update();
      manager.render();
      manager.surfaceSizeChanged(640, 480);
    }
  });
  const char* names[] = {"a", "b", "c"};
  // i = 4 registers or unregisters "b" and enables "c"; i = 5 takes "c" and disables "a".
  for (int i = 0; i < 600; ++i) {
    const char* name = names[i % 3];
    if (manager.hasService(name)) {
      manager.unregisterService(name);
    } else {
      manager.registerService(name);
    }
    manager.setServiceEnabled(names[(i + 1) % 3], i % 2 == 0);
  }
  done = true;
  renderLoop.join();
  manager.deleteAllServices();
  EXPECT_FALSE(manager.hasService("a"));
}

}  // namespace
}  // namespace zentavio::universal_sdk
