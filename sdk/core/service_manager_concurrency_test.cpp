#include "sdk/core/service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using testing::ServiceLog;
using testing::TestService;
using testing::TestServiceWorker;

// Records every notification as "observer:event name".
class RecordingObserver : public ServiceManagerObserver {
 public:
  RecordingObserver(std::string id, ServiceLog& log, ServiceManager* manager = nullptr)
      : id_(std::move(id)), log_(log), manager_(manager) {}

  void serviceAdded(const std::string& name, Service* /*service*/) override {
    const bool listed = manager_ != nullptr && manager_->hasObserver(this);
    log_.add(id_ + ":added " + name + (listed ? " (listed)" : ""));
  }
  bool canRemoveService(const std::string& name) override {
    log_.add(id_ + ":canRemove " + name);
    return allowRemoval;
  }
  void serviceRemoved(const std::string& name, Service* service) override {
    log_.add(id_ + ":removed " + name + " state " + std::to_string(service->getState()));
  }

  bool allowRemoval = true;

 private:
  std::string id_;
  ServiceLog& log_;
  ServiceManager* manager_;
};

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
