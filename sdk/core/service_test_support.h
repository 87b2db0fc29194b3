#pragma once

// Test services and a test worker for the service manager's tests: services that record their
// hooks, may refuse to be enabled, and run a test's code from inside their hooks.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/call_log_test_support.h"
#include "sdk/core/service.h"
#include "sdk/core/service_manager.h"

namespace zentavio::universal_sdk::testing {

// The hooks called on test services, as "name.hook" in call order.
using ServiceLog = sdk::testing::CallLog;

class TestService : public Service {
 public:
  TestService(ServiceManager* owner, std::string name, bool startDisabled, ServiceLog* log)
      : Service(owner, std::move(name), startDisabled), log_(log) {}
  ~TestService() override {
    record("deleted");
    if (onDestroy) onDestroy();
  }

  void surfaceSizeChanged(int width, int height) override {
    record("surfaceSizeChanged " + std::to_string(width) + "x" + std::to_string(height));
  }
  void update() override {
    record("update");
    if (onUpdate) onUpdate();
  }
  void beginRender() override { record("beginRender"); }
  void endRender() override { record("endRender"); }

  bool completesSetup = true;  // false: stays in state 1 (setting up)
  std::atomic<bool> enableSucceeds{true};
  std::atomic<bool> disableSucceeds{true};
  std::function<void()> onUpdate;   // runs inside update
  std::function<void()> onDestroy;  // runs inside the destructor

 protected:
  void doSetup() override {
    record("setup");
    if (completesSetup) setupCompleted();
  }
  void onSetupCompleted() override {}
  bool doEnable() override {
    record("enable");
    return enableSucceeds.load();
  }
  bool doDisable() override {
    record("disable");
    return disableSucceeds.load();
  }

 private:
  void record(const std::string& hook) {
    if (log_ != nullptr) log_->add(getName() + "." + hook);
  }

  ServiceLog* log_;
};

// Creates a TestService for every name in `known`; startDisabled as configured per name
// (default true, as the system's own services except scheduling). Counts what it created.
class TestServiceWorker : public ServiceManagerWorker {
 public:
  explicit TestServiceWorker(std::set<std::string> known, ServiceLog* log = nullptr)
      : known_(std::move(known)), log_(log) {}

  Service* createService(const std::string& name, ServiceManager& owner) override {
    if (known_.count(name) == 0) return nullptr;
    ++created;
    auto* service =
        new TestService(&owner, rename ? rename(name) : name, startEnabled.count(name) == 0, log_);
    if (onCreate) onCreate(*service);
    return service;
  }

  std::set<std::string> startEnabled;                     // names that start enabled
  std::function<std::string(const std::string&)> rename;  // the created service's own name
  std::function<void(TestService&)> onCreate;
  std::atomic<int> created{0};

 private:
  std::set<std::string> known_;
  ServiceLog* log_;
};

}  // namespace zentavio::universal_sdk::testing
