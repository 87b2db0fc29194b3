#pragma once

// An observer that records the service manager's notifications, and a service that registers
// another from its own callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/service_manager.h"
#include "sdk/core/service_test_support.h"

namespace zentavio::universal_sdk::service_manager_test {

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

}  // namespace zentavio::universal_sdk::service_manager_test
